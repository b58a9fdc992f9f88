#include "scrutel/version_match.h"

#include <cctype>
#include <limits>

namespace scrutel {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A decimal integer with an optional sign; `clamped` tells whether it left
// the 64-bit range. Returns false for any other text.
bool readDecimal(std::string_view text, int64_t& value, bool& clamped) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // Accumulate the magnitude as unsigned so the most negative value fits.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  clamped = false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (clamped || magnitude > (limit - digit) / 10) {
      clamped = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (clamped) magnitude = limit;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto pos = text.find(sep);
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    text.remove_prefix(pos + 1);
  }
}

}  // namespace

bool IsModuleVersionAffected(std::string_view path, std::string_view version,
                             const OsvEntry& entry) {
  const std::string v = NormalizeVersion(version);
  for (const auto& affected : entry.Affected) {
    if (affected.Package.Name != path) continue;
    if (affected.Ranges.empty()) return true;
    for (const auto& range : affected.Ranges) {
      if (upper(range.Type) != "SEMVER") continue;
      if (VersionInRangeEvents(v, range.Events)) return true;
    }
  }
  return false;
}

bool VersionInRangeEvents(std::string_view version, const std::vector<OsvEvent>& events) {
  bool in = false;
  for (const auto& event : events) {
    if (!event.Introduced.empty()) {
      in = SemverCompare(version, event.Introduced) >= 0;
    } else if (in) {
      if (!event.Fixed.empty()) return SemverCompare(version, event.Fixed) < 0;
      if (!event.LastAffected.empty()) return SemverCompare(version, event.LastAffected) <= 0;
    }
  }
  return in;
}

std::string NormalizeVersion(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return {};
  if (trimmed.front() == 'v') return std::string(trimmed);
  return "v" + std::string(trimmed);
}

int64_t ParseInt(std::string_view text) {
  int64_t value = 0;
  bool clamped = false;
  return readDecimal(text, value, clamped) ? value : 0;
}

Semver ParseSemver(std::string_view text) {
  const std::string normalized = NormalizeVersion(text);
  std::string_view rest = normalized;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  rest = rest.substr(0, rest.find('+'));
  Semver out;
  const auto dash = rest.find('-');
  if (dash != std::string_view::npos) {
    out.Prerelease = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  const auto parts = split(rest, '.');
  int64_t* fields[] = {&out.Major, &out.Minor, &out.Patch};
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) *fields[i] = ParseInt(parts[i]);
  return out;
}

int CmpInt(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int SemverCompare(std::string_view a, std::string_view b) {
  const Semver x = ParseSemver(a);
  const Semver y = ParseSemver(b);
  if (int c = CmpInt(x.Major, y.Major)) return c;
  if (int c = CmpInt(x.Minor, y.Minor)) return c;
  if (int c = CmpInt(x.Patch, y.Patch)) return c;
  return ComparePrerelease(x.Prerelease, y.Prerelease);
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  const auto as = split(a, '.');
  const auto bs = split(b, '.');
  for (size_t i = 0;; ++i) {
    if (i >= as.size()) return i >= bs.size() ? 0 : -1;
    if (i >= bs.size()) return 1;
    int64_t x = 0, y = 0;
    bool xClamped = false, yClamped = false;
    // Numeric identifiers must fit in 64 bits; a longer run of digits is text.
    const bool xNumeric = readDecimal(as[i], x, xClamped) && !xClamped;
    const bool yNumeric = readDecimal(bs[i], y, yClamped) && !yClamped;
    if (xNumeric && yNumeric) {
      if (int c = CmpInt(x, y)) return c;
      continue;
    }
    if (xNumeric) return -1;
    if (yNumeric) return 1;
    if (int c = as[i].compare(bs[i])) return c < 0 ? -1 : 1;
  }
}

}  // namespace scrutel
