#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imapclient {

// How deeply lists and response codes may nest. A body structure as deep as
// the structure reader allows, with extension lists at its deepest part,
// stays below it; deeper text is refused rather than followed, so that a
// hostile server cannot exhaust the stack.
inline constexpr int kMaxArgDepth = 128;

// One value of a server response, in the grammar of RFC 3501 / RFC 9051
// section 9. Readers of each response walk these rather than the bytes.
struct ResponseArg {
  enum class Kind {
    kAtom,     // as sent; "BODY[1.MIME]<0>" and "\Seen" are one atom each
    kNil,      // NIL in any letter case
    kString,   // a quoted string, unescaped
    kLiteral,  // "{n}" CRLF and n bytes, or "{n+}"
    kList,     // "(" ... ")"
    kCode,     // "[" ... "]", a response code such as [UIDNEXT 9]
  };
  Kind kind = Kind::kAtom;
  std::string text;                // atoms as sent, strings and literals unescaped
  std::vector<ResponseArg> items;  // lists and codes
  size_t start = 0;                // offsets into the text that was read
  size_t end = 0;
  size_t spacesBefore = 0;        // after the value before, or after the opening bracket
  size_t spacesBeforeClose = 0;   // lists and codes: before the closing bracket
  bool closed = true;             // lists and codes: the closing bracket came
  bool nonSynchronising = false;  // literals sent as "{n+}"

  bool IsString() const { return kind == Kind::kString || kind == Kind::kLiteral; }
  // An atom equal to `name` without regard to ASCII case.
  bool IsAtom(std::string_view name) const;
  // An atom of decimal digits that fits 64 bits.
  std::optional<uint64_t> Number() const;
  // NIL as none, a string's text, nothing for anything else.
  std::optional<std::optional<std::string>> NString() const;
};

struct ResponseArgs {
  std::vector<ResponseArg> args;
  size_t end = 0;  // where reading stopped
  size_t trailingSpaces = 0;
  std::string fault;  // empty when everything up to `end` was read
  bool Ok() const { return fault.empty(); }
};

// Reads the values of `text`, a response with its literals in place as
// ReadWholeResponse gives it, up to its end, to a closing bracket that
// belongs to nothing, or after `maxArgs` values. On a fault the values read
// so far stay, an unclosed list holding what it held; lenient readers take
// them, strict ones refuse.
ResponseArgs ReadResponseArgs(std::string_view text, size_t maxArgs = SIZE_MAX);

}  // namespace imapclient
