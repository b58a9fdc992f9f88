/*
 * Decodes UTF-8 one code point at a time and builds escaping, quoting and validity checks on that
 * decoder. The callers loop over the text, decode at the current offset and advance by the size
 * they got back. Quote and Escaped reserve a buffer and reach one shared loop through their Append
 * forms; a flag there decides whether the double quote and backslash are escaped.
 */
#include "base/quote.h"

#include <fmt/format.h>

namespace base {

int32_t DecodeRune(std::string_view s, size_t& size) {
  // Set before any check, so that a failing return leaves 1 and a caller skipping the bad byte
  // still moves forward.
  size = 1;
  if (s.empty()) return -1;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  int need;
  int32_t rune;
  int32_t min;
  // C0 and C1 could only start overlong forms; they and stray continuation bytes fall through to
  // the -1 below.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() < static_cast<size_t>(need) + 1) return -1;
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return -1;
    rune = (rune << 6) | (b & 0x3F);
  }
  // Well-shaped sequences can still be wrong: E0 80 80 decodes to 0, below its minimum of 0x800,
  // and F4 90 80 80 gives 0x110000. UTF-16 surrogates are refused too.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return -1;
  size = static_cast<size_t>(need) + 1;
  return rune;
}

bool IsPrintRune(int32_t r) {
  // Also false for the -1 of DecodeRune, which is how IsPrintable refuses invalid UTF-8.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format characters
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  if (r >= 0xF0000) return false;            // private use planes
  return true;
}

bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t size;
    if (DecodeRune(text.substr(i), size) < 0) return false;
    i += size;
  }
  return true;
}

namespace {

// Escapes every non-printable character of `s`; with `quoted` also the double
// quote and the backslash.
void appendEscapedRunes(std::string& out, std::string_view s, bool quoted) {
  for (size_t i = 0; i < s.size();) {
    size_t size;
    const int32_t r = DecodeRune(s.substr(i), size);
    if (r < 0) {
      // Only this byte is skipped, so a truncated E2 82 comes out as \xe2\x82.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += quoted ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoted ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintRune(r)) {
          out.append(s.substr(i, size));
        } else if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += size;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  appendEscapedRunes(out, s, true);
  out += '"';
}

void AppendEscaped(std::string& out, std::string_view s) { appendEscapedRunes(out, s, false); }

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

bool IsPrintable(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t size;
    if (!IsPrintRune(DecodeRune(text.substr(i), size))) return false;
    i += size;
  }
  return true;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

}  // namespace base
