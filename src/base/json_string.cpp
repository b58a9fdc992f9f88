#include "base/json_string.h"

#include <cstdint>

#include "base/quote.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// "\u" and four lower-case hex digits.
void appendUnicodeEscape(std::string& out, uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void appendAscii(std::string& out, unsigned char c, JSONStringOptions options) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += options.shortBackspaceFormFeed ? "\\b" : "\\u0008";
      return;
    case '\f':
      out += options.shortBackspaceFormFeed ? "\\f" : "\\u000c";
      return;
    case '<':
    case '>':
    case '&':
      if (options.escapeHTML) {
        appendUnicodeEscape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      return;
    default:
      if (c < 0x20) {
        appendUnicodeEscape(out, c);
      } else {
        out += static_cast<char>(c);
      }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text, JSONStringOptions options) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      appendAscii(out, b, options);
      ++i;
      continue;
    }
    size_t size;
    const int32_t rune = DecodeRune(text.substr(i), size);
    if (rune < 0) {
      appendUnicodeEscape(out, 0xFFFD);  // `size` is 1: each bad byte is replaced
    } else if (rune == 0x2028 || rune == 0x2029) {
      appendUnicodeEscape(out, static_cast<uint32_t>(rune));
    } else {
      out.append(text.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

std::string JSONString(std::string_view text, JSONStringOptions options) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJSONString(out, text, options);
  return out;
}

}  // namespace base
