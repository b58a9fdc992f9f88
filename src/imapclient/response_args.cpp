/*
 * Breaks response text into a tree of atoms, strings, literals, lists and bracketed codes. ReadAll
 * reads the top level and readItems the inside of a list or code; both hand each value to
 * readValue, which picks a reader by the first character and calls readItems again for nesting.
 * All of them advance one shared position. The first fault ends the reading, and what was read
 * before it is still returned along with the fault text.
 */
#include "imapclient/response_args.h"

#include <fmt/format.h>

#include "base/parse_int.h"
#include "base/strings.h"

namespace imapclient {

// NIL has a kind of its own but keeps its text, so it still matches by name; a quoted string never
// does.
bool ResponseArg::IsAtom(std::string_view name) const {
  return (kind == Kind::kAtom || kind == Kind::kNil) && base::EqualFoldAscii(text, name);
}

// The digit check comes before ParseInt so that signs are refused whatever ParseInt accepts.
std::optional<uint64_t> ResponseArg::Number() const {
  if (kind != Kind::kAtom || text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return base::ParseInt<uint64_t>(text);
}

// The outer optional is none when the argument is neither NIL nor a string; the inner one is none
// for NIL, which thus stays distinct from "".
std::optional<std::optional<std::string>> ResponseArg::NString() const {
  if (kind == Kind::kNil) return std::optional<std::string>();
  if (IsString()) return std::optional<std::string>(text);
  return std::nullopt;
}

namespace {

bool isControl(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass for
  // controls.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Where an atom ends: ATOM-CHAR leaves out these, besides controls. "\" and
// "*" stay in, for flags such as \Seen and \*; "[" opens a section that
// belongs to the atom.
bool endsAtom(char c) {
  return c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || c == ']' || isControl(c);
}

// Good for one ReadAll, which moves the fault out and leaves the position where reading stopped.
class ArgReader {
 public:
  explicit ArgReader(std::string_view text) : text_(text) {}

  ResponseArgs ReadAll(size_t maxArgs) {
    ResponseArgs out;
    for (;;) {
      const size_t before = pos_;
      const size_t spaces = skipSpaces();
      if (pos_ == text_.size()) {
        out.trailingSpaces = spaces;
        break;
      }
      if (out.args.size() >= maxArgs) {
        // Steps back over the spaces, so that `end` lies right after the last argument taken.
        pos_ = before;
        break;
      }
      if (text_[pos_] == ')' || text_[pos_] == ']') {
        out.trailingSpaces = spaces;
        fail(fmt::format("{} closes nothing", text_[pos_]));
        break;
      }
      if (!readValue(out.args, spaces, 0)) break;
    }
    out.end = pos_;
    out.fault = std::move(fault_);
    return out;
  }

 private:
  // Returns false so that readers can fail in one statement; the offset is where the position
  // stands at that moment.
  bool fail(std::string what) {
    if (fault_.empty()) fault_ = fmt::format("{} at offset {}", what, pos_);
    return false;
  }

  size_t skipSpaces() {
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    return pos_ - start;
  }

  // One value into `out`; a list or code cut short goes there too, with
  // what it held.
  bool readValue(std::vector<ResponseArg>& out, size_t spaces, int depth) {
    ResponseArg arg;
    arg.spacesBefore = spaces;
    arg.start = pos_;
    const char c = text_[pos_];
    bool ok = false;
    if (c == '(' || c == '[') {
      arg.kind = c == '(' ? ResponseArg::Kind::kList : ResponseArg::Kind::kCode;
      ok = readItems(arg, c == '(' ? ')' : ']', depth + 1);
    } else if (c == '"') {
      arg.kind = ResponseArg::Kind::kString;
      ok = readQuoted(arg.text);
    } else if (c == '{') {
      arg.kind = ResponseArg::Kind::kLiteral;
      ok = readLiteral(arg);
    } else if (isControl(c)) {
      return fail("control character");
    } else {
      ok = readAtom(arg);
    }
    arg.end = pos_;
    // ExtractBracketedCode relies on this: it sees a code that was cut short and rejects it by its
    // `closed` flag.
    if (ok || arg.kind == ResponseArg::Kind::kList || arg.kind == ResponseArg::Kind::kCode) {
      out.push_back(std::move(arg));
    }
    return ok;
  }

  bool readItems(ResponseArg& arg, char close, int depth) {
    // Checked before going deeper, so hostile or broken nesting cannot exhaust the stack.
    if (depth > kMaxArgDepth) return fail(fmt::format("nested deeper than {}", kMaxArgDepth));
    ++pos_;
    arg.closed = false;
    for (;;) {
      const size_t spaces = skipSpaces();
      if (pos_ == text_.size()) {
        arg.spacesBeforeClose = spaces;
        return fail(fmt::format("{} missing", close));
      }
      const char c = text_[pos_];
      if (c == close) {
        ++pos_;
        arg.spacesBeforeClose = spaces;
        arg.closed = true;
        return true;
      }
      // Mismatched closers must stop here, as readAtom would consume nothing on them.
      if (c == ')' || c == ']') return fail(fmt::format("{} where {} belongs", c, close));
      if (!readValue(arg.items, spaces, depth)) return false;
    }
  }

  // quoted = DQUOTE *QUOTED-CHAR DQUOTE; 8-bit bytes pass (UTF-8 servers
  // send them), CR, LF and NUL do not, and a backslash escapes only a
  // double quote or a backslash.
  bool readQuoted(std::string& out) {
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        // The end test comes first, as a backslash may be the last character of the text.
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

  // literal = "{" number ["+"] "}" CRLF *CHAR8
  bool readLiteral(ResponseArg& arg) {
    const size_t close = text_.find('}', pos_);
    if (close == std::string_view::npos) return fail("unterminated literal size");
    std::string_view digits = text_.substr(pos_ + 1, close - pos_ - 1);
    if (!digits.empty() && digits.back() == '+') {
      arg.nonSynchronising = true;
      digits.remove_suffix(1);
    }
    // A leading plus is refused here, so "{5+}" passes and "{+5}" does not.
    const auto size =
        digits.empty() || digits.front() == '+' ? std::nullopt : base::ParseInt<uint64_t>(digits);
    if (!size) return fail("bad literal size");
    pos_ = close + 1;
    if (text_.substr(pos_, 2) != "\r\n") return fail("literal without CRLF");
    pos_ += 2;
    // Compares with what is left instead of adding to the position, since a huge size could wrap
    // the sum. For "{3}", CRLF and "abc" the position is 5 of 8, so exactly 3 bytes remain.
    if (*size > text_.size() - pos_) return fail("literal longer than the text");
    arg.text.assign(text_.substr(pos_, *size));
    pos_ += *size;
    return true;
  }

  bool readAtom(ResponseArg& arg) {
    const size_t start = pos_;
    while (pos_ < text_.size() && !endsAtom(text_[pos_])) {
      if (text_[pos_] == '[') {
        // A section ("BODY[HEADER.FIELDS (SUBJECT)]") is part of its atom.
        const size_t close = text_.find(']', pos_);
        if (close == std::string_view::npos) return fail("section without ]");
        // Spaces and parentheses would end an atom elsewhere, so the section is crossed without
        // endsAtom. The loop stops on the "]", which the increment below takes in, and anything
        // after it, such as "<0>", joins the same atom.
        for (; pos_ < close; ++pos_) {
          if (isControl(text_[pos_])) return fail("control character in a section");
        }
      }
      ++pos_;
    }
    arg.text.assign(text_.substr(start, pos_ - start));
    if (base::EqualFoldAscii(arg.text, "NIL")) arg.kind = ResponseArg::Kind::kNil;
    return true;
  }

  // A view of the caller's text, which must outlive the reader; argument texts are assigned from
  // it piece by piece.
  std::string_view text_;
  size_t pos_ = 0;
  std::string fault_;
};

}  // namespace

ResponseArgs ReadResponseArgs(std::string_view text, size_t maxArgs) {
  return ArgReader(text).ReadAll(maxArgs);
}

}  // namespace imapclient
