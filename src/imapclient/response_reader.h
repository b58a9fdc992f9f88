#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace imapclient {

// Reads the values of one whole response, as ReadWholeResponse gives it
// (each literal's "{n}" followed by CRLF and its bytes). Every read skips
// the spaces before the value and fails, leaving the position unchanged,
// when there is no such value.
class ResponseReader {
 public:
  explicit ResponseReader(std::string_view text) : text_(text) {}

  bool AtEnd();
  // The next character is `c`: consumes it.
  bool Consume(char c);
  // An atom; a "[...]" inside it (a FETCH item such as
  // "BODY[HEADER.FIELDS (MESSAGE-ID)]") and a "<n>" after that are part of it.
  std::optional<std::string_view> Atom();
  // A quoted string, unescaped, or a literal's bytes.
  std::optional<std::string> String();
  // NIL (as nothing), a quoted string or a literal.
  std::optional<std::optional<std::string>> NString();
  // An atom or a string (the text of either).
  std::optional<std::string> AString();
  // A number.
  std::optional<uint64_t> Number();
  // The inside of a parenthesised list, nested lists and strings included.
  std::optional<std::string_view> List();
  // Any one value.
  bool Skip();

 private:
  void skipSpaces();
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace imapclient
