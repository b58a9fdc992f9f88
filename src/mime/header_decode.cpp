/*
 * Turns raw header values into readable UTF-8. DecodeHeader searches for "=?", lets findWord cut
 * out the pieces of a word and decodeWord turn them into bytes and then into UTF-8, and copies the
 * text between words. A candidate without the shape of a word is kept as literal text, whereas a
 * well-formed word that fails to decode makes the whole value come back as it was. UnfoldHeader is
 * independent of this and is run first by callers that hold a folded value.
 */
#include "mime/header_decode.h"

#include <cctype>
#include <optional>

#include "base/strings.h"
#include "mime/charset.h"

namespace mime {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool allSpace(std::string_view text) {
  for (char c : text) {
    if (!isSpace(c)) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padded base64, as RFC 2047 requires.
std::optional<std::string> decodeB(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding is accepted only in the third and fourth place of the last group. "QQ==" has the
      // values 16, 16, 0, 0, which make the bits 0x410000 and, with two pads, the single byte
      // 0x41, "A".
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned bits =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((bits >> 16) & 0xff);
    // Each pad takes away one of the three bytes of the group.
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

std::optional<std::string> decodeQ(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // In this encoding an underscore stands for a space.
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      // Both hex digits must be there: "=E4" gives 14 * 16 + 4 = 228, while "=E" at the end is an
      // error.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\t') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The views point into the value given to findWord and are valid only as long as it is.
struct EncodedWord {
  std::string_view charset;
  char encoding;
  std::string_view text;
  size_t end;  // just past the closing "?="
};

// The encoded word "=?charset?encoding?text?=" starting at `start`, if the
// text there has that shape.
std::optional<EncodedWord> findWord(std::string_view value, size_t start) {
  size_t charsetEnd = value.find('?', start + 2);
  if (charsetEnd == std::string_view::npos || charsetEnd == start + 2) return std::nullopt;
  // The encoding is exactly one character, so the next question mark must stand two places after
  // the one that ends the charset.
  if (charsetEnd + 2 >= value.size() || value[charsetEnd + 2] != '?') return std::nullopt;
  // The search starts behind the third question mark. In "=?utf-8?Q?=41?=" that mark and the "="
  // after it would otherwise pass for the closing "?=".
  size_t textEnd = value.find("?=", charsetEnd + 3);
  if (textEnd == std::string_view::npos) return std::nullopt;
  EncodedWord word;
  word.charset = value.substr(start + 2, charsetEnd - start - 2);
  // Upper case, so that "b" and "q" are accepted as well.
  word.encoding = base::AsciiUpper(value[charsetEnd + 1]);
  word.text = value.substr(charsetEnd + 3, textEnd - charsetEnd - 3);
  word.end = textEnd + 2;
  return word;
}

std::optional<std::string> decodeWord(const EncodedWord& word) {
  std::optional<std::string> bytes;
  if (word.encoding == 'B') {
    bytes = decodeB(word.text);
  } else if (word.encoding == 'Q') {
    bytes = decodeQ(word.text);
  }
  // Also reached for an encoding other than B or Q, where bytes was never set.
  if (!bytes) return std::nullopt;
  // RFC 2231 allows a language after the charset: "utf-8*de".
  auto charset = word.charset.substr(0, word.charset.find('*'));
  auto converted = ConvertToUTF8(charset, *bytes);
  if (!converted.Ok()) return std::nullopt;
  return std::move(*converted);
}

}  // namespace

std::string DecodeHeader(std::string_view value) {
  std::string out;
  size_t pos = 0;
  bool afterWord = false;
  for (;;) {
    size_t start = value.find("=?", pos);
    if (start == std::string_view::npos) {
      out.append(value.substr(pos));
      return out;
    }
    auto word = findWord(value, start);
    if (!word) {
      // Copies the text up to and including this "=?" and searches on behind it, so a stray "=?"
      // neither loops nor hides a later word.
      out.append(value.substr(pos, start + 2 - pos));
      pos = start + 2;
      afterWord = false;
      continue;
    }
    auto gap = value.substr(pos, start - pos);
    // White space is dropped only between two words: "=?utf-8?Q?a?= =?utf-8?Q?b?=" becomes "ab",
    // but the blank before ordinary text stays.
    if (!(afterWord && allSpace(gap))) out.append(gap);
    auto decoded = decodeWord(*word);
    // Gives up the words already decoded too, so that the result is never half decoded.
    if (!decoded) return std::string(value);
    out += *decoded;
    pos = word->end;
    afterWord = true;
  }
}

std::string UnfoldHeader(std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    size_t eol = raw.find('\n');
    std::string_view line = raw.substr(0, eol);
    raw = eol == std::string_view::npos ? std::string_view() : raw.substr(eol + 1);
    line = base::TrimChars(line, " \t\r\n");
    // Blank lines are skipped, so they add no extra space: "a\r\n \r\n b" becomes "a b".
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(line);
  }
  return out;
}

}  // namespace mime
