#include "imapclient/parser.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>

namespace imapclient {

const base::Error ErrServerNO = base::Error::New("imap: server said NO");
const base::Error ErrServerBAD = base::Error::New("imap: server said BAD");
const base::Error ErrUnsafeText = base::Error::New("imap: text contains CR, LF or NUL");

std::string toUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) fields.emplace_back(text.substr(start, i - start));
  }
  return fields;
}

std::optional<uint64_t> parseUint64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint32_t> parseUint32(std::string_view text) {
  auto value = parseUint64(text);
  if (!value || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

response parseLine(std::string_view line) {
  response r;
  r.line = std::string(line);
  size_t first = line.find(' ');
  if (first == std::string_view::npos) {
    r.tag = std::string(line);
    return r;
  }
  r.tag = std::string(line.substr(0, first));
  std::string_view remainder = line.substr(first + 1);
  size_t second = remainder.find(' ');
  if (second == std::string_view::npos) {
    r.status = std::string(remainder);
    return r;
  }
  r.status = std::string(remainder.substr(0, second));
  r.rest = std::string(remainder.substr(second + 1));
  return r;
}

bool isUntagged(const response& r) { return r.tag == "*"; }
bool isTagged(const response& r, std::string_view tag) { return r.tag == tag; }
bool isContinuation(const response& r) { return r.tag == "+"; }

base::Error checkStatus(const response& r) {
  std::string status = toUpper(r.status);
  if (status == "NO")
    return base::Error::WithCause(fmt::format("{}: {}", ErrServerNO, r.rest), ErrServerNO);
  if (status == "BAD") {
    return base::Error::WithCause(fmt::format("{}: {}", ErrServerBAD, r.rest), ErrServerBAD);
  }
  return {};
}

std::optional<uint32_t> parseExists(const response& r) {
  if (!isUntagged(r) || toUpper(r.rest) != "EXISTS") return std::nullopt;
  return parseUint32(r.status);
}

std::optional<std::vector<UID>> parseSearchUIDs(const response& r) {
  if (!isUntagged(r) || toUpper(r.status) != "SEARCH") return std::nullopt;
  std::vector<UID> uids;
  for (const auto& field : splitFields(r.rest)) {
    if (field.front() == '(') break;  // "(MODSEQ n)" after a MODSEQ search
    if (auto uid = parseUint32(field)) uids.push_back(*uid);
  }
  return uids;
}

std::optional<std::string> extractBracketedCode(std::string_view text, std::string_view code) {
  std::string pattern = fmt::format("[{} ", toUpper(code));
  size_t at = toUpper(text).find(pattern);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + pattern.size();
  size_t end = text.find(']', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

std::optional<uint64_t> parseLiteralSize(std::string_view line) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return std::nullopt;
  size_t open = line.rfind('{', line.size() - 1);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view number = line.substr(open + 1, line.size() - open - 2);
  if (!number.empty() && number.back() == '+') number.remove_suffix(1);
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    bool negative = number.front() == '-';
    number.remove_prefix(1);
    auto value = parseUint64(number);
    if (!value || (negative && *value != 0)) return std::nullopt;
    return value;
  }
  auto value = parseUint64(number);
  if (!value || *value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return value;
}

base::Result<std::string> quoteString(std::string_view text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return ErrUnsafeText;
  }
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

base::Error checkFlag(std::string_view flag) {
  if (flag.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return ErrUnsafeText;
  }
  return {};
}

bool needsLiteral(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 127) return true;
  }
  return false;
}

}  // namespace imapclient
