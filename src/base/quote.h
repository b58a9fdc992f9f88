#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The text in double quotes with backslash escapes for the double quote, the
// backslash and non-printable characters (\a \b \f \n \r \t \v, \xNN for other
// control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for other
// non-printable characters); printable non-ASCII characters stay as they are.
std::string Quote(std::string_view text);
void AppendQuoted(std::string& out, std::string_view text);

// The text with the escapes of Quote for its non-printable characters only,
// without quotes: text from outside written into a line can neither end the
// line nor carry terminal control sequences, and stays readable.
std::string Escaped(std::string_view text);
void AppendEscaped(std::string& out, std::string_view text);

// Whether every character is printable and the text is valid UTF-8.
bool IsPrintable(std::string_view text);

// Decodes one UTF-8 sequence at the start of `text`. Returns the code point
// and sets `size`; an invalid or truncated sequence gives -1 and size 1.
int32_t DecodeRune(std::string_view text, size_t& size);

// Whether a code point is printable (letters, marks, numbers, punctuation,
// symbols and the ASCII space).
bool IsPrintRune(int32_t rune);

bool ValidUTF8(std::string_view text);

}  // namespace base
