/*
 * Parses values of the form "type; name=value", as in Content-Type and Content-Disposition.
 * ParseMediaType consumes the text from the front through small take and skip helpers that shorten
 * the view they are given. Plain parameters and the pieces of RFC 2231 ones are collected apart,
 * and joinExtended puts the latter together once all have been read. An invalid type gives an
 * empty result; a fault among the parameters keeps the type but drops all parameters.
 */
#include "mime/media_type.h"

#include <cctype>
#include <cstring>
#include <optional>

#include "base/parse_int.h"
#include "base/strings.h"
#include "mime/charset.h"

namespace mime {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // The range test excludes the NUL byte, which strchr would otherwise find at the end of its
  // list.
  return u > 0x20 && u < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

void skipSpace(std::string_view& text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
}

// May return an empty token, in which case the text has not moved; callers have to test for it.
std::string_view takeToken(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) ++n;
  auto token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// A token or a quoted string with its backslash escapes undone.
std::optional<std::string> takeValue(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  if (text.front() != '"') {
    auto token = takeToken(text);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string value;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    // The character after a backslash is taken literally, so an escaped quote does not end the
    // string.
    if (c == '\\' && i + 1 < text.size()) c = text[++i];
    // Tested after the escape is undone, so a line break is refused even behind a backslash.
    if (c == '\r' || c == '\n') return std::nullopt;
    value += c;
  }
  return std::nullopt;  // unterminated
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// type or type "/" subtype, both tokens.
bool validType(std::string_view type) {
  auto slash = type.find('/');
  // A single word is valid because dispositions such as "attachment" have no subtype.
  if (slash == std::string_view::npos) return isToken(type);
  // The slash is no token character, so a second one, as in "a/b/c", makes the type invalid.
  return isToken(type.substr(0, slash)) && isToken(type.substr(slash + 1));
}

// Yields raw bytes, still in the parameter's own charset: "%C3%BC" becomes the two bytes C3 and
// BC. A percent sign without two hex digits fails the whole value.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    // Both digits were checked above.
    out += static_cast<char>(
        base::ParseInt<unsigned>(text.substr(i + 1, 2), {.base = 16}).value_or(0));
    i += 2;
  }
  return out;
}

// The Pieces of one RFC 2231 parameter: "name*", or "name*0", "name*1*", ...
using Pieces = std::map<std::string, std::string>;

// Joins the Pieces of an RFC 2231 parameter: an extended value is
// charset'language'percent-encoded; later extended segments share the
// charset of the first.
std::optional<std::string> joinExtended(const std::string& name, const Pieces& parts) {
  std::string charset;
  std::string bytes;
  auto decodeFirst = [&](const std::string& value) -> bool {
    auto quote1 = value.find('\'');
    auto quote2 = quote1 == std::string::npos ? quote1 : value.find('\'', quote1 + 1);
    if (quote2 == std::string::npos) return false;
    // For "utf-8'de'%C3%BC" the charset is "utf-8", the language between the quotes is skipped,
    // and the rest is decoded.
    charset = value.substr(0, quote1);
    auto decoded = percentDecode(std::string_view(value).substr(quote2 + 1));
    if (!decoded) return false;
    bytes += *decoded;
    return true;
  };

  // The unnumbered form takes precedence; numbered segments beside it are ignored.
  if (auto it = parts.find(name + "*"); it != parts.end()) {
    if (!decodeFirst(it->second)) return std::nullopt;
  } else {
    bool any = false;
    // Looks the segments up by number, so their order in the header does not matter. It stops at
    // the first gap: with 0, 1 and 3 present, segment 3 is left out.
    for (int n = 0;; ++n) {
      std::string simple = name + "*" + std::to_string(n);
      if (auto plain = parts.find(simple); plain != parts.end()) {
        bytes += plain->second;
      } else if (auto ext = parts.find(simple + "*"); ext != parts.end()) {
        if (n == 0) {
          if (!decodeFirst(ext->second)) return std::nullopt;
        } else {
          auto decoded = percentDecode(ext->second);
          if (!decoded) return std::nullopt;
          bytes += *decoded;
        }
      } else {
        break;
      }
      any = true;
    }
    if (!any) return std::nullopt;
  }
  // Converted only after joining, because a character of several bytes may be split between
  // segments. Without a charset, as when segment 0 is a plain one, the bytes are returned as they
  // are.
  if (charset.empty()) return bytes;
  auto converted = ConvertToUTF8(charset, bytes);
  if (!converted.Ok()) return std::nullopt;
  return std::move(*converted);
}

}  // namespace

MediaType ParseMediaType(std::string_view value) {
  MediaType result;
  auto semicolon = value.find(';');
  // Header folding leaves only these around the type.
  auto type = base::TrimChars(value.substr(0, semicolon), " \t\r\n");
  if (!validType(type)) return result;
  result.type = base::AsciiLower(type);
  if (semicolon == std::string_view::npos) return result;

  std::map<std::string, std::string> plain;
  std::map<std::string, Pieces> extended;
  // Keeps the first semicolon, so that each turn of the loop can expect one at its start.
  std::string_view rest = value.substr(semicolon);
  for (;;) {
    skipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return result;
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) break;  // a trailing semicolon is harmless
    std::string name = base::AsciiLower(takeToken(rest));
    if (name.empty()) return result;
    skipSpace(rest);
    if (rest.empty() || rest.front() != '=') return result;
    rest.remove_prefix(1);
    skipSpace(rest);
    auto parsed = takeValue(rest);
    if (!parsed) return result;
    auto star = name.find('*');
    // The star is a token character and stays in the key: "filename*0*" is stored under that full
    // name in the bucket "filename", where joinExtended looks for it.
    auto& bucket = star == std::string::npos ? plain : extended[name.substr(0, star)];
    if (!bucket.emplace(name, std::move(*parsed)).second) return result;  // duplicate
  }
  // Parameters reach the result only here, which is why each early return above leaves them empty.
  result.params = std::move(plain);
  for (const auto& [name, parts] : extended) {
    // A joined RFC 2231 value replaces a plain parameter of the same name; if the join fails, the
    // plain one remains as the fallback.
    if (auto joined = joinExtended(name, parts)) result.params[name] = std::move(*joined);
  }
  return result;
}

}  // namespace mime
