/*
 * Trims, changes case and searches without regard to ASCII case. The comparing functions all come
 * down to EqualFoldAscii, which lowers both sides byte by byte and copies nothing. The trimming
 * functions return views into the caller's text, which must outlive them.
 */
#include "base/strings.h"

namespace base {

std::string_view TrimChars(std::string_view text, std::string_view chars) {
  const size_t first = text.find_first_not_of(chars);
  // Nothing is left to keep; past this check find_last_not_of is sure to find a byte too.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string_view TrimSpace(std::string_view text) { return TrimChars(text, kAsciiSpace); }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

size_t FindFoldAscii(std::string_view haystack, std::string_view needle, size_t from) {
  // Testing `from` first keeps the unsigned subtraction from wrapping. An empty needle passes and
  // is found at `from`, even at the very end.
  if (from > haystack.size() || needle.size() > haystack.size() - from) {
    return std::string_view::npos;
  }
  for (size_t at = from; at + needle.size() <= haystack.size(); ++at) {
    if (EqualFoldAscii(haystack.substr(at, needle.size()), needle)) return at;
  }
  return std::string_view::npos;
}

bool ContainsFoldAscii(std::string_view haystack, std::string_view needle) {
  return FindFoldAscii(haystack, needle) != std::string_view::npos;
}

bool StartsWithFoldAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFoldAscii(text.substr(0, prefix.size()), prefix);
}

}  // namespace base
