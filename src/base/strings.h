#pragma once

// ASCII-only text helpers. They never consult the C locale, so a byte above
// 0x7F is left alone whatever locale the process runs in; protocol words
// (IMAP, HTTP headers, media types) are ASCII by definition.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The bytes std::isspace accepts in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `text` without leading and trailing bytes of kAsciiSpace.
std::string_view TrimSpace(std::string_view text);

// `text` without leading and trailing bytes that occur in `chars`, for the
// places that strip a narrower set (" \t\r\n" for header values).
std::string_view TrimChars(std::string_view text, std::string_view chars);

char AsciiLower(char c);
char AsciiUpper(char c);
// A copy with the ASCII letters changed; other bytes are kept.
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Where `needle` first occurs in `haystack` at or after `from`, comparing
// ASCII letters without case; std::string_view::npos when it does not.
size_t FindFoldAscii(std::string_view haystack, std::string_view needle, size_t from = 0);
bool ContainsFoldAscii(std::string_view haystack, std::string_view needle);
bool StartsWithFoldAscii(std::string_view text, std::string_view prefix);

}  // namespace base
