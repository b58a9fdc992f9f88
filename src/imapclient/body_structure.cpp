/*
 * Turns the text of untagged FETCH responses and BODYSTRUCTURE values into typed structures,
 * refusing input that strays from the grammar. ReadResponseArgs first splits the text into a tree
 * of items; a StructureReader then walks that tree, with ReadBody and the single-part and
 * multipart readers calling each other for nested bodies. Its methods return false on a fault,
 * while the message is kept in the reader, and the entry points decide between result and error by
 * calling Finish after the walk. Each entry point therefore makes its own reader, and the results
 * hold their own strings rather than pointing into the tree.
 */
#include "imapclient/body_structure.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "base/quote.h"
#include "base/strings.h"

namespace imapclient {

namespace {

using Kind = ResponseArg::Kind;

// ATOM-CHAR: any 7-bit character but controls, space and ( ) { % * " \ ].
bool isAtomChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("(){%*\"\\]").find(c) == std::string_view::npos;
}

// An empty text is refused explicitly, because std::all_of is true for an empty range. That is
// what rejects "BODY[]" in readSection and a lone backslash in readFlags.
bool allAtomChars(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isAtomChar);
}

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The items of one list, read in order.
struct Items {
  // Held by reference, so the ResponseArg must outlive the cursor. Peek may be called only while
  // More is true.
  const ResponseArg& list;
  size_t next = 0;
  bool More() const { return next < list.items.size(); }
  const ResponseArg& Peek() const { return list.items[next]; }
};

// Walks the values of a response as the grammar of RFC 3501 section 9 has
// them for bodies, exactly: one SP between items, none after an opening or
// before a closing parenthesis, none between the bodies of a multipart, NIL
// only where the grammar allows it. The FETCH response around a structure
// may space its items more freely. The first fault is kept; every reading
// method returns false from then on.
class StructureReader {
 public:
  // body = "(" (body-type-1part / body-type-mpart) ")"
  bool ReadBody(const ResponseArg& arg, BodyStructure& out, int depth) {
    // Checked before descending. The outermost body has depth 1 and each nested one depth + 1, so
    // 32 levels are read and the 33rd is refused.
    if (depth > kMaxStructureDepth) {
      return fail(arg, fmt::format("parts nested deeper than {}", kMaxStructureDepth));
    }
    if (!isList(arg, "a body")) return false;
    Items items{arg};
    // isList has ruled out an empty list, so Peek has an item. A multipart opens with its first
    // child, a list, whereas a single part opens with its media type, a string.
    if (items.Peek().kind == Kind::kList) {
      if (!readMultipart(items, out, depth)) return false;
    } else if (!readSingle(items, out, depth)) {
      return false;
    }
    return end(items);
  }

  // "*" SP nz-number SP "FETCH" SP "(" msg-att *(SP msg-att) ")"
  // With `sections`, the response may carry BODY[section] items, which go
  // there, and no BODYSTRUCTURE; without, the other way round.
  bool ReadFetch(const std::vector<ResponseArg>& args, StructureFetch& out,
                 std::map<std::string, std::string>* sections) {
    if (args.size() != 4 || !args[0].IsAtom("*") || !args[2].IsAtom("FETCH") ||
        args[3].kind != Kind::kList) {
      return fail(args.empty() ? ResponseArg() : args.front(), "not a FETCH response");
    }
    uint64_t sequence = 0;
    if (!readNonZero(args[1], sequence)) return false;
    out.sequence = static_cast<uint32_t>(sequence);
    const std::vector<ResponseArg>& items = args[3].items;
    if (items.empty()) return fail(args[3], "expected an item");
    bool seenFlags = false;
    bool seenModSeq = false;
    // Items come as name/value pairs, hence the step of 2. In (UID 9 FLAGS) the loop reaches i = 2
    // with 3 items, finds i + 1 equal to the size and refuses the name before items[i + 1] is
    // touched.
    for (size_t i = 0; i < items.size(); i += 2) {
      const ResponseArg& name = items[i];
      if (name.kind != Kind::kAtom) return fail(name, "expected an item");
      if (i + 1 == items.size()) return fail(name, "item without a value");
      const ResponseArg& value = items[i + 1];
      if (value.spacesBefore == 0) return fail(value, "expected a space");
      const std::string item = base::AsciiUpper(name.text);
      // The UID, BODYSTRUCTURE, FLAGS and MODSEQ branches also test that their item has not come
      // before. A second UID, or a BODY[...] item when `sections` is null, thus matches no branch
      // and ends in the final else as an unexpected item. Repeated sections are caught in
      // readSection.
      if (sections != nullptr && item.starts_with("BODY[")) {
        if (!readSection(name, value, *sections)) return false;
      } else if (item == "UID" && !out.uid) {
        uint64_t uid = 0;
        if (!readNonZero(value, uid)) return false;
        out.uid = static_cast<UID>(uid);
      } else if (item == "BODYSTRUCTURE" && sections == nullptr && !out.structure) {
        BodyStructure structure;
        if (!ReadBody(value, structure, 1)) return false;
        out.structure = std::move(structure);
      } else if (item == "FLAGS" && !seenFlags) {
        if (!readFlags(value)) return false;
        seenFlags = true;
      } else if (item == "MODSEQ" && !seenModSeq) {
        uint64_t modSeq = 0;
        if (value.kind != Kind::kList || value.items.size() != 1 ||
            !readNumber(value.items.front(), modSeq)) {
          return fail(value, "expected a modification sequence");
        }
        seenModSeq = true;
      } else {
        return fail(name, fmt::format("unexpected FETCH item {}", base::Quote(item)));
      }
    }
    return true;
  }

  // The outcome of a walk rests on err_ alone, since the entry points ignore the bool that
  // ReadBody and ReadFetch return. Every path that returns false must therefore have gone through
  // fail, or a half-read structure would be handed out as a good one.
  base::Error Finish() {
    if (err_.empty()) return {};
    return base::Error::New(err_);
  }

 private:
  // The result is always false, so callers can write `return fail(...)`. An inner reader records
  // its fault before the outer ones see false, which keeps the most precise message and offset.
  bool fail(const ResponseArg& at, std::string_view what) {
    if (err_.empty()) err_ = fmt::format("body structure: {} at offset {}", what, at.start);
    return false;
  }

  // A non-empty list, closed with no space before its parenthesis.
  bool isList(const ResponseArg& arg, std::string_view what) {
    if (arg.kind != Kind::kList || arg.items.empty()) {
      return fail(arg, fmt::format("expected {}", what));
    }
    if (arg.spacesBeforeClose != 0) return fail(arg, "space before )");
    return true;
  }

  // The next item, after one space, or none after the opening parenthesis;
  // `adjacent` items follow with no space at all.
  const ResponseArg* take(Items& items, std::string_view what, bool adjacent = false) {
    if (!items.More()) {
      fail(items.list, fmt::format("expected {}", what));
      return nullptr;
    }
    const ResponseArg& arg = items.list.items[items.next];
    // The condition groups as (next == 0 || adjacent) ? 0 : 1. So in ("TEXT" "PLAIN") the first
    // item needs 0 spaces and the second exactly 1, while two children of a multipart, (...)(...),
    // need 0 between them.
    const size_t spaces = items.next == 0 || adjacent ? 0 : 1;
    if (arg.spacesBefore != spaces) {
      fail(arg, fmt::format("expected {} space(s) before {}", spaces, what));
      return nullptr;
    }
    // The cursor moves only once the item is accepted. The returned pointer leads into the list
    // itself and is valid as long as the list is.
    ++items.next;
    return &arg;
  }

  bool end(const Items& items) {
    if (items.More()) return fail(items.Peek(), "expected )");
    return true;
  }

  // number = 1*DIGIT; the octet count of a large part may exceed 32 bits.
  bool readNumber(const ResponseArg& arg, uint64_t& out) {
    const auto value = arg.Number();
    if (!value) return fail(arg, "expected a number");
    out = *value;
    return true;
  }

  // nz-number, 32 bits: message sequence numbers and UIDs.
  bool readNonZero(const ResponseArg& arg, uint64_t& out) {
    if (!readNumber(arg, out)) return false;
    // The value is still 64 bits wide here. Narrowed to 32 bits before this test, 4294967296 would
    // become 0 and 4294967297 would pass as 1.
    if (out == 0 || out > std::numeric_limits<uint32_t>::max()) {
      return fail(arg, "expected a non-zero 32-bit number");
    }
    return true;
  }

  // string = quoted / literal; a literal as the server sends it ("{n}",
  // not "{n+}") and without NUL.
  bool readString(const ResponseArg& arg, std::string& out) {
    if (!arg.IsString()) return fail(arg, "expected a string");
    if (arg.kind == Kind::kLiteral) {
      if (arg.nonSynchronising) return fail(arg, "non-synchronising literal");
      if (arg.text.find('\0') != std::string::npos) return fail(arg, "NUL in a literal");
    }
    out = arg.text;
    return true;
  }

  bool readNString(const ResponseArg& arg, std::optional<std::string>& out) {
    if (arg.kind == Kind::kNil) {
      out.reset();
      return true;
    }
    std::string value;
    if (!readString(arg, value)) return false;
    out = std::move(value);
    return true;
  }

  bool takeString(Items& items, std::string_view what, std::string& out) {
    const ResponseArg* arg = take(items, what);
    return arg != nullptr && readString(*arg, out);
  }

  bool takeNString(Items& items, std::string_view what, std::optional<std::string>& out) {
    const ResponseArg* arg = take(items, what);
    return arg != nullptr && readNString(*arg, out);
  }

  // body-fld-param = "(" string SP string *(SP string SP string) ")" / nil
  bool readParams(const ResponseArg& arg, std::vector<BodyParam>& out) {
    out.clear();
    if (arg.kind == Kind::kNil) return true;
    if (!isList(arg, "parameters")) return false;
    Items items{arg};
    while (items.More()) {
      BodyParam param;
      if (!takeString(items, "an attribute", param.attribute) ||
          !takeString(items, "a value", param.value)) {
        return false;
      }
      out.push_back(std::move(param));
    }
    return true;
  }

  // body-fld-dsp = "(" string SP body-fld-param ")" / nil
  bool readDisposition(const ResponseArg& arg, BodyStructure& out) {
    // Set before the NIL test: NIL counts as sent, with `disposition` left empty, whereas a server
    // that stops earlier leaves this flag false.
    out.dispositionSent = true;
    if (arg.kind == Kind::kNil) return true;
    if (!isList(arg, "a disposition")) return false;
    Items items{arg};
    BodyDisposition disposition;
    if (!takeString(items, "a disposition", disposition.kind)) return false;
    const ResponseArg* params = take(items, "disposition parameters");
    if (params == nullptr || !readParams(*params, disposition.params) || !end(items)) return false;
    out.disposition = std::move(disposition);
    return true;
  }

  // body-fld-lang = nstring / "(" string *(SP string) ")"
  bool readLanguages(const ResponseArg& arg, std::vector<std::string>& out) {
    out.clear();
    if (arg.kind == Kind::kNil) return true;
    if (arg.kind != Kind::kList) {
      std::string language;
      if (!readString(arg, language)) return false;
      out.push_back(std::move(language));
      return true;
    }
    if (!isList(arg, "languages")) return false;
    Items items{arg};
    while (items.More()) {
      std::string language;
      if (!takeString(items, "a language", language)) return false;
      out.push_back(std::move(language));
    }
    return true;
  }

  // body-extension = nstring / number / "(" body-extension *(SP body-extension) ")"
  // Checked and dropped: no server extension defines anything here yet.
  bool readExtension(const ResponseArg& arg, int depth) {
    // The count carries on from the enclosing part instead of starting afresh, so parts and
    // extension lists share one limit. Under a part at depth 31, an extension value is at 32, and
    // if it is a list, its items at 33 are refused.
    if (depth > kMaxStructureDepth) {
      return fail(arg, fmt::format("extension data nested deeper than {}", kMaxStructureDepth));
    }
    if (arg.kind == Kind::kNil) return true;
    if (arg.kind == Kind::kAtom) {
      uint64_t number = 0;
      return readNumber(arg, number);
    }
    if (arg.kind != Kind::kList) {
      std::string value;
      return readString(arg, value);
    }
    if (!isList(arg, "extension data")) return false;
    Items items{arg};
    while (items.More()) {
      const ResponseArg* inner = take(items, "extension data");
      if (inner == nullptr || !readExtension(*inner, depth + 1)) return false;
    }
    return true;
  }

  // The disposition, language, location and further extensions shared by
  // single parts and multiparts, each present only if the one before is.
  bool readExtensionTail(Items& items, BodyStructure& out, int depth) {
    // The server may stop after any field, so each step first asks whether an item is left.
    // Running out is success, and the fields not reached keep their defaults.
    if (!items.More()) return true;
    const ResponseArg* disposition = take(items, "a disposition");
    if (disposition == nullptr || !readDisposition(*disposition, out)) return false;
    if (!items.More()) return true;
    const ResponseArg* languages = take(items, "languages");
    if (languages == nullptr || !readLanguages(*languages, out.languages)) return false;
    if (!items.More()) return true;
    if (!takeNString(items, "a location", out.location)) return false;
    while (items.More()) {
      const ResponseArg* extension = take(items, "extension data");
      if (extension == nullptr || !readExtension(*extension, depth + 1)) return false;
    }
    return true;
  }

  // address = "(" addr-name SP addr-adl SP addr-mailbox SP addr-host ")"
  // The list is "(" 1*address ")" / nil, its addresses side by side.
  bool readAddresses(const ResponseArg& arg, std::vector<EnvelopeAddress>& out) {
    out.clear();
    if (arg.kind == Kind::kNil) return true;
    if (!isList(arg, "addresses")) return false;
    Items items{arg};
    while (items.More()) {
      // Addresses stand side by side, as in ((NIL NIL "a" "x")(NIL NIL "b" "x")), hence
      // `adjacent`; the four fields inside each one are separated by one space as usual.
      const ResponseArg* one = take(items, "an address", true);
      if (one == nullptr || !isList(*one, "an address")) return false;
      Items fields{*one};
      EnvelopeAddress address;
      if (!takeNString(fields, "a name", address.name) ||
          !takeNString(fields, "a route", address.route) ||
          !takeNString(fields, "a mailbox", address.mailbox) ||
          !takeNString(fields, "a host", address.host) || !end(fields)) {
        return false;
      }
      out.push_back(std::move(address));
    }
    return true;
  }

  bool takeAddresses(Items& items, std::vector<EnvelopeAddress>& out) {
    const ResponseArg* arg = take(items, "addresses");
    return arg != nullptr && readAddresses(*arg, out);
  }

  bool readEnvelope(const ResponseArg& arg, BodyEnvelope& out) {
    if (!isList(arg, "an envelope")) return false;
    Items items{arg};
    // && evaluates left to right and stops at the first failure, so the order of this chain is the
    // order of the fields in the response. Swapping two calls of the same type, such as cc and
    // bcc, would still parse but file the addresses under the wrong name.
    return takeNString(items, "a date", out.date) && takeNString(items, "a subject", out.subject) &&
           takeAddresses(items, out.from) && takeAddresses(items, out.sender) &&
           takeAddresses(items, out.replyTo) && takeAddresses(items, out.to) &&
           takeAddresses(items, out.cc) && takeAddresses(items, out.bcc) &&
           takeNString(items, "in-reply-to", out.inReplyTo) &&
           takeNString(items, "a message id", out.messageID) && end(items);
  }

  bool takeNumber(Items& items, std::string_view what, uint64_t& out) {
    const ResponseArg* arg = take(items, what);
    return arg != nullptr && readNumber(*arg, out);
  }

  // body-type-1part: basic, text or message, then body-ext-1part.
  bool readSingle(Items& items, BodyStructure& out, int depth) {
    if (!takeString(items, "a media type", out.type) ||
        !takeString(items, "a media subtype", out.subtype)) {
      return false;
    }
    // The kind has to be settled before the remaining fields, as it decides what follows the size:
    // nothing extra for basic parts, a line count for text, and an envelope, a body and a line
    // count for messages. For example, ("TEXT" "PLAIN" NIL NIL NIL "7BIT" 120 4) is a text part
    // with 120 octets and 4 lines.
    if (base::EqualFoldAscii(out.type, "TEXT")) {
      out.kind = BodyStructure::Kind::kText;
    } else if (base::EqualFoldAscii(out.type, "MESSAGE") &&
               (base::EqualFoldAscii(out.subtype, "RFC822") ||
                base::EqualFoldAscii(out.subtype, "GLOBAL"))) {
      out.kind = BodyStructure::Kind::kMessage;
    } else {
      out.kind = BodyStructure::Kind::kBasic;
    }
    // body-fields
    const ResponseArg* params = take(items, "parameters");
    if (params == nullptr || !readParams(*params, out.params) ||
        !takeNString(items, "a content id", out.id) ||
        !takeNString(items, "a description", out.description) ||
        !takeString(items, "an encoding", out.encoding) ||
        !takeNumber(items, "a size", out.octets)) {
      return false;
    }
    if (out.kind == BodyStructure::Kind::kMessage) {
      BodyEnvelope envelope;
      BodyStructure inner;
      const ResponseArg* envelopeArg = take(items, "an envelope");
      if (envelopeArg == nullptr || !readEnvelope(*envelopeArg, envelope)) return false;
      const ResponseArg* body = take(items, "a body");
      if (body == nullptr || !ReadBody(*body, inner, depth + 1)) return false;
      out.envelope = std::move(envelope);
      out.parts.push_back(std::move(inner));
    }
    if (out.kind != BodyStructure::Kind::kBasic) {
      if (!takeNumber(items, "a line count", out.lines)) return false;
    }
    // body-ext-1part = body-fld-md5 [SP body-fld-dsp [SP body-fld-lang
    //                  [SP body-fld-loc *(SP body-extension)]]]
    if (!items.More()) return true;
    // The MD5 is read here and not in readExtensionTail because a multipart has its parameters in
    // that place; from the disposition on, the two forms agree.
    if (!takeNString(items, "an MD5", out.md5)) return false;
    return readExtensionTail(items, out, depth);
  }

  // body-type-mpart = 1*body SP media-subtype [SP body-ext-mpart], where
  // body-ext-mpart = body-fld-param [SP body-fld-dsp [SP body-fld-lang
  //                  [SP body-fld-loc *(SP body-extension)]]]
  bool readMultipart(Items& items, BodyStructure& out, int depth) {
    out.kind = BodyStructure::Kind::kMultipart;
    out.type = "multipart";
    // At least one body is certain, as ReadBody came here on seeing a list first. Further children
    // must follow with no space; a list after a space ends the loop and then fails in takeString,
    // which wants the media subtype.
    do {
      const ResponseArg* body = take(items, "a body", true);
      BodyStructure child;
      if (body == nullptr || !ReadBody(*body, child, depth + 1)) return false;
      out.parts.push_back(std::move(child));
    } while (items.More() && items.Peek().kind == Kind::kList && items.Peek().spacesBefore == 0);
    if (!takeString(items, "a media subtype", out.subtype)) return false;
    if (!items.More()) return true;
    const ResponseArg* params = take(items, "parameters");
    if (params == nullptr || !readParams(*params, out.params)) return false;
    return readExtensionTail(items, out, depth);
  }

  // "BODY[" section "]" ["<" number ">"] SP nstring: only plain section
  // specifiers ("HEADER", "1.2.MIME") stand there. NIL, a section the
  // message lacks, reads as empty.
  bool readSection(const ResponseArg& name, const ResponseArg& value,
                   std::map<std::string, std::string>& out) {
    const std::string_view item = name.text;
    const size_t close = item.find(']');
    if (close == std::string_view::npos) return fail(name, "expected ]");
    // The 5 skips "BODY[", whose presence ReadFetch has checked. For "body[1.mime]<0>" `close` is
    // 11, so 6 characters are taken and the section becomes "1.MIME", leaving "<0>" as the origin.
    const std::string section = base::AsciiUpper(item.substr(5, close - 5));
    if (!allAtomChars(section)) return fail(name, "expected a section");
    const std::string_view origin = item.substr(close + 1);
    // The shortest origin is 3 characters long, like "<0>", so "<>" is refused. The number is
    // checked but not stored, so BODY[1]<0> and BODY[1]<100> in one response count as the same
    // section and the second is refused below.
    if (!origin.empty() && (origin.size() < 3 || origin.front() != '<' || origin.back() != '>' ||
                            !allDigits(origin.substr(1, origin.size() - 2)))) {
      return fail(name, "bad origin");
    }
    std::optional<std::string> text;
    if (!readNString(value, text)) return false;
    if (!out.emplace(section, std::move(text).value_or("")).second) {
      return fail(name, fmt::format("section {} twice", base::Quote(section)));
    }
    return true;
  }

  // flag-list = "(" [flag *(SP flag)] ")", a flag being an atom with an
  // optional leading backslash.
  bool readFlags(const ResponseArg& arg) {
    // isList is not used here because it would refuse (), the value for a message without flags.
    // The flags are checked but not kept.
    if (arg.kind != Kind::kList) return fail(arg, "expected flags");
    for (const ResponseArg& flag : arg.items) {
      std::string_view text = flag.text;
      if (text.starts_with('\\')) text.remove_prefix(1);
      // A keyword spelled NIL arrives as Kind::kNil, yet is an ordinary atom in this place.
      // "\Seen" is tested as "Seen" once the backslash is off, whereas "\*" fails because * is no
      // atom character.
      if ((flag.kind != Kind::kAtom && flag.kind != Kind::kNil) || !allAtomChars(text)) {
        return fail(flag, "expected a flag");
      }
    }
    return true;
  }

  std::string err_;
};

}  // namespace

base::Result<BodyStructure> ReadBodyStructure(const ResponseArg& list) {
  StructureReader reader;
  BodyStructure structure;
  reader.ReadBody(list, structure, 1);
  if (auto err = reader.Finish()) return err;
  return structure;
}

base::Result<BodyStructure> ParseBodyStructure(std::string_view text) {
  const ResponseArgs read = ReadResponseArgs(text);
  if (!read.Ok()) return base::Error::New(fmt::format("body structure: {}", read.fault));
  // The list must fill the text exactly: a space before or after it is refused, as is a second
  // value.
  if (read.args.size() != 1 || read.args.front().spacesBefore != 0 || read.trailingSpaces != 0) {
    return base::Error::New("body structure: expected one body and nothing else");
  }
  return ReadBodyStructure(read.args.front());
}

base::Result<StructureFetch> ParseStructureFetch(std::string_view response) {
  const ResponseArgs read = ReadResponseArgs(response);
  if (!read.Ok()) return base::Error::New(fmt::format("body structure: {}", read.fault));
  StructureReader reader;
  StructureFetch fetch;
  // The null `sections` is what makes ReadFetch accept BODYSTRUCTURE and refuse BODY[...] items.
  reader.ReadFetch(read.args, fetch, nullptr);
  if (auto err = reader.Finish()) return err;
  return fetch;
}

base::Result<SectionFetch> ParseSectionFetch(std::string_view response) {
  const ResponseArgs read = ReadResponseArgs(response);
  if (!read.Ok()) return base::Error::New(fmt::format("body structure: {}", read.fault));
  StructureReader reader;
  // ReadFetch writes the sequence number and UID to a StructureFetch, so `head` serves as a
  // go-between. Its structure stays empty, because a non-null `sections` makes BODYSTRUCTURE an
  // unexpected item.
  StructureFetch head;
  SectionFetch fetch;
  reader.ReadFetch(read.args, head, &fetch.sections);
  if (auto err = reader.Finish()) return err;
  fetch.sequence = head.sequence;
  fetch.uid = head.uid;
  return fetch;
}

}  // namespace imapclient
