/*
 * Decodes JSON values into the OSV structs with one small reader per shape. DecodeModuleIndex and
 * DecodeEntry walk a document through readObject and readArray, which call back into a reader for
 * the fields or for each element. Every level extends a path such as "affected[0].ranges[1]", and
 * the first value of a wrong type ends the walk with an error naming that path. Keys that no
 * reader asks for are ignored. ParseJSON comes before both and yields the value they take.
 */
#include "scrutel/osv.h"

#include <functional>

namespace scrutel {

namespace {

using nlohmann::json;

// The three number kinds share one word, so a message does not depend on how the parser stored the
// number. Null would come out as "value", but the readers accept null before they report a type.
const char* typeName(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// A number under "path" in the first index element gives "json: cannot unmarshal number into
// [0].path of type string".
base::Error typeError(const json& value, const std::string& where, const char* want) {
  return base::Errorf("json: cannot unmarshal {} into {} of type {}", typeName(value), where, want);
}

// Decoders take the value of one key; null counts as absent.

base::Error readString(const json& obj, const char* key, const std::string& where,
                       std::string& out) {
  auto it = obj.find(key);
  // Returns without touching out, so a missing key keeps whatever the caller put there;
  // DecodeEntry relies on this by starting from an empty struct.
  if (it == obj.end() || it->is_null()) return {};
  // The prefix is empty at the top level and otherwise ends in a dot, so the key can be appended
  // as it is.
  if (!it->is_string()) return typeError(*it, where + key, "string");
  out = it->get<std::string>();
  return {};
}

// Callers spell out T because it cannot be deduced through the std::function parameter from a
// plain function such as eventItem; once T is given, the function simply converts.
template <typename T>
base::Error readArray(const json& obj, const char* key, const std::string& where,
                      std::vector<T>& out,
                      const std::function<base::Error(const json&, const std::string&, T&)>& each) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return typeError(*it, where + key, "array");
  // Cleared after the type check, so an absent, null or mistyped key leaves the target's old
  // elements in place.
  out.clear();
  out.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    // A null element makes the item reader return early, so an empty item is appended and
    // positions still match the document.
    T item{};
    // On an error the elements decoded before it remain in out; a caller must not use the target
    // after a failure.
    if (auto err = each((*it)[i], fmt::format("{}{}[{}]", where, key, i), item)) return err;
    out.push_back(std::move(item));
  }
  return {};
}

// Runs `fields` on an object value; null leaves the target empty.
base::Error readObject(const json& value, const std::string& where,
                       const std::function<base::Error(const json&, const std::string&)>& fields) {
  if (value.is_null()) return {};
  // The word "document" stands in for the empty path of the top level, for the message alone.
  if (!value.is_object()) return typeError(value, where.empty() ? "document" : where, "object");
  // "affected[0]" becomes "affected[0]." for the keys inside it, while the top level stays empty
  // so that its keys read "id" and not ".id".
  return fields(value, where.empty() ? "" : where + ".");
}

base::Error readObjectKey(
    const json& obj, const char* key, const std::string& where,
    const std::function<base::Error(const json&, const std::string&)>& fields) {
  auto it = obj.find(key);
  // Absence alone is handled here; a null value goes on to readObject, which accepts it.
  if (it == obj.end()) return {};
  return readObject(*it, where + key, fields);
}

// Reads one element of a string array. A null element becomes an empty string in the list, so
// users of aliases and upstream must expect one.
base::Error stringItem(const json& value, const std::string& where, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return typeError(value, where, "string");
  out = value.get<std::string>();
  return {};
}

// An event may set one, several or none of the three strings. No combination is refused, and unset
// ones stay empty.
base::Error eventItem(const json& value, const std::string& where, OSVEvent& out) {
  return readObject(value, where, [&](const json& obj, const std::string& in) {
    if (auto err = readString(obj, "introduced", in, out.introduced)) return err;
    if (auto err = readString(obj, "fixed", in, out.fixed)) return err;
    return readString(obj, "last_affected", in, out.lastAffected);
  });
}

base::Error rangeItem(const json& value, const std::string& where, OSVRange& out) {
  return readObject(value, where, [&](const json& obj, const std::string& in) {
    if (auto err = readString(obj, "type", in, out.type)) return err;
    return readArray<OSVEvent>(obj, "events", in, out.events, eventItem);
  });
}

base::Error affectedItem(const json& value, const std::string& where, OSVAffected& out) {
  return readObject(value, where, [&](const json& obj, const std::string& in) {
    // An absent package leaves both names empty and the ranges are still read; the lambdas write
    // straight into out, so there is no copying back.
    auto err = readObjectKey(obj, "package", in, [&](const json& pkg, const std::string& at) {
      if (auto e = readString(pkg, "ecosystem", at, out.package.ecosystem)) return e;
      return readString(pkg, "name", at, out.package.name);
    });
    if (err) return err;
    if (auto e = readArray<OSVRange>(obj, "ranges", in, out.ranges, rangeItem)) return e;
    return readObjectKey(obj, "database_specific", in, [&](const json& db, const std::string& at) {
      if (auto e = readString(db, "severity", at, out.databaseSpecific.severity)) return e;
      return readString(db, "cvss", at, out.databaseSpecific.cvss);
    });
  });
}

base::Error refItem(const json& value, const std::string& where, OSVRef& out) {
  return readObject(value, where, [&](const json& obj, const std::string& in) {
    if (auto err = readString(obj, "type", in, out.type)) return err;
    return readString(obj, "url", in, out.url);
  });
}

base::Error severityItem(const json& value, const std::string& where, OSVSeverity& out) {
  return readObject(value, where, [&](const json& obj, const std::string& in) {
    if (auto err = readString(obj, "type", in, out.type)) return err;
    return readString(obj, "score", in, out.score);
  });
}

base::Error vulnItem(const json& value, const std::string& where, IndexVuln& out) {
  return readObject(value, where, [&](const json& obj, const std::string& in) {
    return readString(obj, "id", in, out.id);
  });
}

base::Error indexItem(const json& value, const std::string& where, IndexModuleEntry& out) {
  return readObject(value, where, [&](const json& obj, const std::string& in) {
    if (auto err = readString(obj, "path", in, out.path)) return err;
    return readArray<IndexVuln>(obj, "vulns", in, out.vulns, vulnItem);
  });
}

}  // namespace

base::Error DecodeModuleIndex(const json& doc, std::vector<IndexModuleEntry>& out) {
  // Cleared first, so a null document yields an empty index and not the caller's former one.
  out.clear();
  if (doc.is_null()) return {};
  if (!doc.is_array()) return typeError(doc, "module index", "array");
  for (size_t i = 0; i < doc.size(); ++i) {
    IndexModuleEntry item;
    if (auto err = indexItem(doc[i], fmt::format("[{}]", i), item)) return err;
    out.push_back(std::move(item));
  }
  return {};
}

base::Error DecodeEntry(const json& doc, OSVEntry& out) {
  // The readers skip absent keys, so without this reset a reused target would keep fields of an
  // earlier entry.
  out = OSVEntry{};
  return readObject(doc, "", [&](const json& obj, const std::string& in) {
    if (auto err = readString(obj, "id", in, out.id)) return err;
    if (auto err = readString(obj, "summary", in, out.summary)) return err;
    if (auto err = readString(obj, "details", in, out.details)) return err;
    if (auto err = readString(obj, "withdrawn", in, out.withdrawn)) return err;
    if (auto err = readArray<std::string>(obj, "aliases", in, out.aliases, stringItem)) return err;
    if (auto err = readArray<std::string>(obj, "upstream", in, out.upstream, stringItem)) {
      return err;
    }
    if (auto err = readArray<OSVRef>(obj, "references", in, out.references, refItem)) return err;
    if (auto err = readArray<OSVSeverity>(obj, "severity", in, out.severity, severityItem)) {
      return err;
    }
    return readArray<OSVAffected>(obj, "affected", in, out.affected, affectedItem);
  });
}

base::Error ParseJSON(std::string_view text, json& out) {
  try {
    // A failed parse throws before the assignment, so out then keeps its former value; the NUL
    // case below sets it to null instead.
    out = json::parse(text);
  } catch (const json::exception& e) {
    return base::Error::New(e.what());
  }
  // The parser stops at a NUL byte as at the end of the text; a NUL inside a
  // string fails the parse, so one left here follows the value.
  if (text.find('\0') != std::string_view::npos) {
    out = nullptr;
    return base::Error::New("syntax error: NUL byte after the JSON value");
  }
  return {};
}

}  // namespace scrutel
