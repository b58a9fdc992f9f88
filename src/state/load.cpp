#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/ignore.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "state/rfc3339.h"
#include "state/state.h"

namespace state {

namespace {

using JSON = nlohmann::ordered_json;

// Member names match without regard to case, with the two non-ASCII letters
// that fold onto ASCII ones: the long s (U+017F) and the Kelvin sign (U+212A).
std::string foldName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      ++i;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string kindOf(const JSON& value) {
  switch (value.type()) {
    case JSON::value_t::object:
      return "object";
    case JSON::value_t::array:
      return "array";
    case JSON::value_t::string:
      return "string";
    case JSON::value_t::boolean:
      return "bool";
    case JSON::value_t::null:
      return "null";
    default:
      return "number " + value.dump();
  }
}

base::Error typeError(const JSON& value, std::string_view field, std::string_view type) {
  if (field.empty())
    return base::Errorf("json: cannot unmarshal {} into value of type {}", kindOf(value), type);
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(value), field,
                      type);
}

// A non-negative integer that fits T; null leaves `out` as it is.
template <typename T>
base::Error decodeUnsigned(const JSON& value, std::string_view field, std::string_view type,
                           T& out) {
  if (value.is_null()) return {};
  if (value.is_number_unsigned() && value.get<uint64_t>() <= std::numeric_limits<T>::max()) {
    out = static_cast<T>(value.get<uint64_t>());
    return {};
  }
  return typeError(value, field, type);
}

// A list of UIDs, cut to the newest State::kMaxRetryUIDs; null empties it.
base::Error decodeUIDList(const JSON& value, std::vector<uint32_t>& out) {
  out.clear();
  if (value.is_null()) return {};
  if (!value.is_array()) return typeError(value, "retry_uids", "[]uint32");
  for (const auto& item : value) {
    uint32_t uid = 0;
    if (auto err = decodeUnsigned(item, "retry_uids", "uint32", uid)) return err;
    out.push_back(uid);
  }
  if (out.size() > State::kMaxRetryUIDs)
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(State::kMaxRetryUIDs));
  return {};
}

// The members of a resume point: its JSON name and how it is read. A new
// field is one more row.
struct StateField {
  std::string_view name;
  base::Error (*decode)(const JSON& member, std::string_view name, State& out);
};

constexpr StateField kStateFields[] = {
    {"uid_validity", [](const JSON& m, std::string_view name,
                        State& out) { return decodeUnsigned(m, name, "uint32", out.uidValidity); }},
    {"last_uid", [](const JSON& m, std::string_view name,
                    State& out) { return decodeUnsigned(m, name, "uint32", out.lastUID); }},
    {"highest_mod_seq",
     [](const JSON& m, std::string_view name, State& out) {
       return decodeUnsigned(m, name, "uint64", out.highestModSeq);
     }},
    {"last_exit",
     [](const JSON& m, std::string_view name, State& out) -> base::Error {
       if (m.is_null()) {
         out.lastExit.reset();
         return {};
       }
       if (!m.is_string()) return typeError(m, name, "time");
       auto parsed = ParseRFC3339(m.get_ref<const std::string&>());
       if (!parsed.Ok()) return parsed.Err();
       out.lastExit = std::move(parsed.Value());
       return {};
     }},
    {"retry_uids",
     [](const JSON& m, std::string_view, State& out) { return decodeUIDList(m, out.retryUIDs); }},
};

// Decodes into `out`, keeping the fields the value does not name; null
// changes nothing. On failure `field` names the member that could not be read
// (empty when the value is not an object at all).
base::Error decodeState(const JSON& value, State& out, std::string& field) {
  field.clear();
  if (value.is_null()) return {};
  if (!value.is_object()) return typeError(value, "", "State");
  for (const auto& [name, member] : value.items()) {
    const std::string key = foldName(name);
    for (const auto& f : kStateFields) {
      if (key != f.name) continue;
      if (auto err = f.decode(member, f.name, out)) {
        field = f.name;
        return err;
      }
    }
  }
  return {};
}

// Decodes the current layout; `mailboxesPresent` tells whether the
// "mailboxes" member was there and not null. A resume point that cannot be
// read is left out and reported in `discarded`; the others stay.
base::Error decodeStates(const JSON& value, States& out, bool& mailboxesPresent,
                         std::vector<DiscardedState>& discarded) {
  mailboxesPresent = false;
  if (value.is_null()) return {};
  if (!value.is_object()) return typeError(value, "", "States");
  for (const auto& [name, member] : value.items()) {
    if (foldName(name) != "mailboxes") continue;
    if (member.is_null()) {
      out.mailboxes.clear();
      mailboxesPresent = false;
      continue;
    }
    if (!member.is_object()) return typeError(member, "mailboxes", "map");
    mailboxesPresent = true;
    for (const auto& [mailbox, entry] : member.items()) {
      std::optional<State> decoded;
      if (!entry.is_null()) {
        decoded.emplace();
        std::string field;
        if (auto err = decodeState(entry, *decoded, field)) {
          discarded.push_back({mailbox, field, err});
          continue;
        }
      }
      out.mailboxes[mailbox] = std::move(decoded);
    }
  }
  return {};
}

// Each byte that is not part of valid UTF-8 becomes U+FFFD, so that such a
// byte in a string is read as the replacement character instead of failing
// the whole file (outside strings it is a syntax error either way).
std::string replaceInvalidUTF8(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t size;
    if (base::DecodeRune(std::string_view(bytes).substr(i), size) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes, i, size);
    }
    i += size;
  }
  return out;
}

// The library's message without its "[json.exception.parse_error.101] " tag.
base::Error libraryError(const JSON::exception& e) {
  std::string_view what = e.what();
  if (const auto end = what.find("] "); what.starts_with("[json.") && end != what.npos) {
    what.remove_prefix(end + 2);
  }
  return base::Error::New(std::string(what));
}

base::Result<JSON> parse(const std::string& bytes) {
  const std::string text = base::ValidUTF8(bytes) ? bytes : replaceInvalidUTF8(bytes);
  try {
    JSON document = JSON::parse(text);
    // The library stops at a NUL byte as at the end of the text; a NUL inside
    // a string fails the parse, so one left here follows the document.
    if (text.find('\0') != std::string::npos) {
      return base::Error::New("invalid character '\\x00' after top-level value");
    }
    return document;
  } catch (const JSON::parse_error& e) {
    if (e.byte > text.size()) return base::Error::New("unexpected end of JSON input");
    return libraryError(e);
  } catch (const JSON::out_of_range& e) {
    // A number beyond the range of a double.
    return libraryError(e);
  }
}

base::Result<std::string> readFile(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int errnum = errno;
    return base::SystemError("open " + path, errnum, base::ReasonCase::kLowerFirst);
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
      continue;
    }
    const int errnum = errno;
    if (errnum == EINTR) continue;
    return base::SystemError("read " + path, errnum, base::ReasonCase::kLowerFirst);
  }
  return bytes;
}

}  // namespace

base::Result<States> Load(const std::string& path, std::vector<DiscardedState>* discarded) {
  std::vector<DiscardedState> ignored;
  if (discarded == nullptr) discarded = &ignored;
  discarded->clear();
  auto bytes = readFile(path);
  if (!bytes.Ok()) {
    // No state file yet: nothing was saved.
    if (base::ErrnoOf(bytes.Err()) == ENOENT) return States{};
    return base::Wrap("read state file", bytes.Err());
  }

  auto document = parse(*bytes);
  if (!document.Ok()) return base::Wrap("unmarshal state", document.Err());

  States states;
  bool mailboxesPresent = false;
  const auto err = decodeStates(*document, states, mailboxesPresent, *discarded);
  if (!err && mailboxesPresent) return states;
  if (err) {
    // "mailboxes" there but not a map: no resume point can be told apart.
    if (document->is_object()) return base::Wrap("unmarshal state", err);
    // The document is not an object at all: the older layout's decode below
    // refuses it for the same reason and reports that, naming its own type.
    base::Ignore(err,
                 "the decode of the older layout below fails on the same document and "
                 "reports why");
  }
  discarded->clear();

  State legacy;
  std::string field;
  if (auto legacyErr = decodeState(*document, legacy, field)) {
    if (field.empty()) return base::Wrap("unmarshal state", legacyErr);
    discarded->push_back({"INBOX", field, legacyErr});
    return States{};
  }
  States converted;
  converted.mailboxes.emplace("INBOX", std::move(legacy));
  return converted;
}

}  // namespace state
