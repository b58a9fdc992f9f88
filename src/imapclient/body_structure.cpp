#include "imapclient/body_structure.h"

#include <fmt/format.h>

#include <limits>
#include <map>

#include "base/parse_int.h"
#include "base/quote.h"
#include "base/strings.h"

namespace imapclient {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ATOM-CHAR: any 7-bit character but controls, space and ( ) { % * " \ ].
bool isAtomChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("(){%*\"\\]").find(c) == std::string_view::npos;
}

// Reads the grammar of RFC 3501 section 9 for bodies and FETCH responses,
// exactly: one SP between items, no SP between the bodies of a multipart,
// NIL only where the grammar allows it. The first fault is kept; every
// reading method returns false from then on.
class StructureReader {
 public:
  explicit StructureReader(std::string_view text) : text_(text) {}

  // body = "(" (body-type-1part / body-type-mpart) ")"
  bool ReadBody(BodyStructure& out, int depth) {
    if (depth > kMaxStructureDepth) {
      return fail(fmt::format("parts nested deeper than {}", kMaxStructureDepth));
    }
    if (!expect('(')) return false;
    if (peek('(')) {
      if (!readMultipart(out, depth)) return false;
    } else if (!readSingle(out, depth)) {
      return false;
    }
    return expect(')');
  }

  // "*" SP nz-number SP "FETCH" SP "(" msg-att *(SP msg-att) ")"
  // With `sections`, the response may carry BODY[section] items, which go
  // there, and no BODYSTRUCTURE; without, the other way round.
  bool ReadFetch(StructureFetch& out, std::map<std::string, std::string>* sections) {
    if (!expect('*') || !readSpace()) return false;
    uint64_t sequence = 0;
    if (!readNonZero(sequence) || !readSpace()) return false;
    out.sequence = static_cast<uint32_t>(sequence);
    if (!base::EqualFoldAscii(readAtom(), "FETCH")) return fail("not a FETCH response");
    if (!readSpace() || !expect('(')) return false;
    bool seenFlags = false;
    bool seenModSeq = false;
    for (;;) {
      std::string item = base::AsciiUpper(readAtom());
      if (sections != nullptr && item.starts_with("BODY[")) {
        if (!readSection(item.substr(5), *sections)) return false;
        if (peek(')')) break;
        if (!readSpace()) return false;
        continue;
      }
      if (!readSpace()) return false;
      if (item == "UID" && !out.uid) {
        uint64_t uid = 0;
        if (!readNonZero(uid)) return false;
        out.uid = static_cast<UID>(uid);
      } else if (item == "BODYSTRUCTURE" && sections == nullptr && !out.structure) {
        BodyStructure structure;
        if (!ReadBody(structure, 1)) return false;
        out.structure = std::move(structure);
      } else if (item == "FLAGS" && !seenFlags) {
        if (!readFlags()) return false;
        seenFlags = true;
      } else if (item == "MODSEQ" && !seenModSeq) {
        uint64_t modSeq = 0;
        if (!expect('(') || !readNumber(modSeq) || !expect(')')) return false;
        seenModSeq = true;
      } else {
        return fail(fmt::format("unexpected FETCH item {}", base::Quote(item)));
      }
      if (peek(')')) break;
      if (!readSpace()) return false;
    }
    return expect(')');
  }

  // The first fault, or text left after what was read.
  base::Error Finish() {
    if (err_.empty() && pos_ != text_.size()) fail("text after the end");
    if (err_.empty()) return {};
    return base::Error::New(err_);
  }

 private:
  bool fail(std::string_view what) {
    if (err_.empty()) err_ = fmt::format("body structure: {} at offset {}", what, pos_);
    return false;
  }

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool expect(char c) {
    if (!peek(c)) return fail(fmt::format("expected {}", base::Quote(std::string_view(&c, 1))));
    ++pos_;
    return true;
  }

  bool readSpace() { return expect(' '); }

  // The ATOM-CHARs at the current position, possibly none.
  std::string_view readAtom() {
    size_t start = pos_;
    while (pos_ < text_.size() && isAtomChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // Consumes NIL when it stands here as a whole atom.
  bool takeNil() {
    if (text_.size() - pos_ < 3 || !base::EqualFoldAscii(text_.substr(pos_, 3), "NIL")) {
      return false;
    }
    if (pos_ + 3 < text_.size() && isAtomChar(text_[pos_ + 3])) return false;
    pos_ += 3;
    return true;
  }

  // number = 1*DIGIT; the octet count of a large part may exceed 32 bits.
  bool readNumber(uint64_t& out) {
    size_t start = pos_;
    while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
    if (pos_ == start) return fail("expected a number");
    auto value = base::ParseInt<uint64_t>(text_.substr(start, pos_ - start));
    if (!value) return fail("number out of range");
    out = *value;
    return true;
  }

  // nz-number, 32 bits: message sequence numbers and UIDs.
  bool readNonZero(uint64_t& out) {
    if (!readNumber(out)) return false;
    if (out == 0 || out > std::numeric_limits<uint32_t>::max()) {
      return fail("expected a non-zero 32-bit number");
    }
    return true;
  }

  // string = quoted / literal. Quoted strings may carry 8-bit bytes (as
  // servers with UTF-8 support send them) but no CR, LF or NUL, and a
  // backslash only before a double quote or a backslash.
  bool readString(std::string& out) {
    out.clear();
    if (peek('{')) return readLiteral(out);
    if (!peek('"')) return fail("expected a string");
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (pos_ == text_.size() || (text_[pos_] != '"' && text_[pos_] != '\\')) {
          return fail("bad escape in a quoted string");
        }
        c = text_[pos_++];
      } else if (c == '\r' || c == '\n' || c == '\0') {
        return fail("control character in a quoted string");
      }
      out += c;
    }
    return fail("unterminated quoted string");
  }

  // literal = "{" number "}" CRLF *CHAR8, without NUL.
  bool readLiteral(std::string& out) {
    uint64_t size = 0;
    if (!expect('{') || !readNumber(size) || !expect('}') || !expect('\r') || !expect('\n')) {
      return false;
    }
    if (size > text_.size() - pos_) return fail("literal longer than the text");
    std::string_view data = text_.substr(pos_, size);
    if (data.find('\0') != std::string_view::npos) return fail("NUL in a literal");
    out.assign(data);
    pos_ += size;
    return true;
  }

  bool readNString(std::optional<std::string>& out) {
    if (takeNil()) {
      out.reset();
      return true;
    }
    std::string value;
    if (!readString(value)) return false;
    out = std::move(value);
    return true;
  }

  // body-fld-param = "(" string SP string *(SP string SP string) ")" / nil
  bool readParams(std::vector<BodyParam>& out) {
    out.clear();
    if (takeNil()) return true;
    if (!expect('(')) return false;
    for (;;) {
      BodyParam param;
      if (!readString(param.attribute) || !readSpace() || !readString(param.value)) return false;
      out.push_back(std::move(param));
      if (peek(')')) break;
      if (!readSpace()) return false;
    }
    return expect(')');
  }

  // body-fld-dsp = "(" string SP body-fld-param ")" / nil
  bool readDisposition(BodyStructure& out) {
    out.dispositionSent = true;
    if (takeNil()) return true;
    BodyDisposition disposition;
    if (!expect('(') || !readString(disposition.kind) || !readSpace() ||
        !readParams(disposition.params) || !expect(')')) {
      return false;
    }
    out.disposition = std::move(disposition);
    return true;
  }

  // body-fld-lang = nstring / "(" string *(SP string) ")"
  bool readLanguages(std::vector<std::string>& out) {
    out.clear();
    if (takeNil()) return true;
    if (!peek('(')) {
      std::string language;
      if (!readString(language)) return false;
      out.push_back(std::move(language));
      return true;
    }
    ++pos_;
    for (;;) {
      std::string language;
      if (!readString(language)) return false;
      out.push_back(std::move(language));
      if (peek(')')) break;
      if (!readSpace()) return false;
    }
    return expect(')');
  }

  // body-extension = nstring / number / "(" body-extension *(SP body-extension) ")"
  // Checked and dropped: no server extension defines anything here yet.
  bool readExtension(int depth) {
    if (depth > kMaxStructureDepth) {
      return fail(fmt::format("extension data nested deeper than {}", kMaxStructureDepth));
    }
    if (takeNil()) return true;
    if (pos_ < text_.size() && isDigit(text_[pos_])) {
      uint64_t number = 0;
      return readNumber(number);
    }
    if (!peek('(')) {
      std::string value;
      return readString(value);
    }
    ++pos_;
    for (;;) {
      if (!readExtension(depth + 1)) return false;
      if (peek(')')) break;
      if (!readSpace()) return false;
    }
    return expect(')');
  }

  // The disposition, language, location and further extensions shared by
  // single parts and multiparts, each present only if the one before is.
  bool readExtensionTail(BodyStructure& out, int depth) {
    if (!peek(' ')) return true;
    ++pos_;
    if (!readDisposition(out)) return false;
    if (!peek(' ')) return true;
    ++pos_;
    if (!readLanguages(out.languages)) return false;
    if (!peek(' ')) return true;
    ++pos_;
    if (!readNString(out.location)) return false;
    while (peek(' ')) {
      ++pos_;
      if (!readExtension(depth + 1)) return false;
    }
    return true;
  }

  // address = "(" addr-name SP addr-adl SP addr-mailbox SP addr-host ")"
  // The list is "(" 1*address ")" / nil.
  bool readAddresses(std::vector<EnvelopeAddress>& out) {
    out.clear();
    if (takeNil()) return true;
    if (!expect('(')) return false;
    do {
      EnvelopeAddress address;
      if (!expect('(') || !readNString(address.name) || !readSpace() ||
          !readNString(address.route) || !readSpace() || !readNString(address.mailbox) ||
          !readSpace() || !readNString(address.host) || !expect(')')) {
        return false;
      }
      out.push_back(std::move(address));
    } while (peek('('));
    return expect(')');
  }

  bool readEnvelope(BodyEnvelope& out) {
    return expect('(') && readNString(out.date) && readSpace() && readNString(out.subject) &&
           readSpace() && readAddresses(out.from) && readSpace() && readAddresses(out.sender) &&
           readSpace() && readAddresses(out.replyTo) && readSpace() && readAddresses(out.to) &&
           readSpace() && readAddresses(out.cc) && readSpace() && readAddresses(out.bcc) &&
           readSpace() && readNString(out.inReplyTo) && readSpace() && readNString(out.messageId) &&
           expect(')');
  }

  // body-type-1part: basic, text or message, then body-ext-1part.
  bool readSingle(BodyStructure& out, int depth) {
    if (!readString(out.type) || !readSpace() || !readString(out.subtype) || !readSpace()) {
      return false;
    }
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
    if (!readParams(out.params) || !readSpace() || !readNString(out.id) || !readSpace() ||
        !readNString(out.description) || !readSpace() || !readString(out.encoding) ||
        !readSpace() || !readNumber(out.octets)) {
      return false;
    }
    if (out.kind == BodyStructure::Kind::kMessage) {
      BodyEnvelope envelope;
      BodyStructure inner;
      if (!readSpace() || !readEnvelope(envelope) || !readSpace() || !ReadBody(inner, depth + 1)) {
        return false;
      }
      out.envelope = std::move(envelope);
      out.parts.push_back(std::move(inner));
    }
    if (out.kind != BodyStructure::Kind::kBasic) {
      if (!readSpace() || !readNumber(out.lines)) return false;
    }
    // body-ext-1part = body-fld-md5 [SP body-fld-dsp [SP body-fld-lang
    //                  [SP body-fld-loc *(SP body-extension)]]]
    if (!peek(' ')) return true;
    ++pos_;
    if (!readNString(out.md5)) return false;
    return readExtensionTail(out, depth);
  }

  // body-type-mpart = 1*body SP media-subtype [SP body-ext-mpart], where
  // body-ext-mpart = body-fld-param [SP body-fld-dsp [SP body-fld-lang
  //                  [SP body-fld-loc *(SP body-extension)]]]
  bool readMultipart(BodyStructure& out, int depth) {
    out.kind = BodyStructure::Kind::kMultipart;
    out.type = "multipart";
    do {
      BodyStructure child;
      if (!ReadBody(child, depth + 1)) return false;
      out.parts.push_back(std::move(child));
    } while (peek('('));
    if (!readSpace() || !readString(out.subtype)) return false;
    if (!peek(' ')) return true;
    ++pos_;
    if (!readParams(out.params)) return false;
    return readExtensionTail(out, depth);
  }

  // The rest of "BODY[" section "]" ["<" number ">"] SP nstring, where
  // `section` is what the atom held after the bracket: only plain section
  // specifiers ("HEADER", "1.2.MIME") stand there, as a space or a bracket
  // ends the atom. NIL, a section the message lacks, reads as empty.
  bool readSection(const std::string& section, std::map<std::string, std::string>& out) {
    if (section.empty()) return fail("expected a section");
    if (!expect(']')) return false;
    if (peek('<')) {
      ++pos_;
      uint64_t origin = 0;
      if (!readNumber(origin) || !expect('>')) return false;
    }
    if (!readSpace()) return false;
    std::optional<std::string> text;
    if (!readNString(text)) return false;
    if (!out.emplace(section, std::move(text).value_or("")).second) {
      return fail(fmt::format("section {} twice", base::Quote(section)));
    }
    return true;
  }

  // flag-list = "(" [flag *(SP flag)] ")", a flag being an atom with an
  // optional leading backslash.
  bool readFlags() {
    if (!expect('(')) return false;
    if (peek(')')) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (peek('\\')) ++pos_;
      if (readAtom().empty()) return fail("expected a flag");
      if (peek(')')) break;
      if (!readSpace()) return false;
    }
    return expect(')');
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string err_;
};

}  // namespace

base::Result<BodyStructure> ParseBodyStructure(std::string_view text) {
  StructureReader reader(text);
  BodyStructure structure;
  reader.ReadBody(structure, 1);
  if (auto err = reader.Finish()) return err;
  return structure;
}

base::Result<StructureFetch> ParseStructureFetch(std::string_view response) {
  StructureReader reader(response);
  StructureFetch fetch;
  reader.ReadFetch(fetch, nullptr);
  if (auto err = reader.Finish()) return err;
  return fetch;
}

base::Result<SectionFetch> ParseSectionFetch(std::string_view response) {
  StructureReader reader(response);
  StructureFetch head;
  SectionFetch fetch;
  reader.ReadFetch(head, &fetch.sections);
  if (auto err = reader.Finish()) return err;
  fetch.sequence = head.sequence;
  fetch.uid = head.uid;
  return fetch;
}

}  // namespace imapclient
