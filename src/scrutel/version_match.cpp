#include "scrutel/version_match.h"

#include "base/parse_int.h"
#include "base/strings.h"

namespace scrutel {

namespace {

// Version numbers may carry a sign; one beyond 64 bits still orders above
// (or below) every other.
constexpr base::ParseIntOptions kVersionNumber = {.AllowPlus = true, .Clamp = true};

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
      if (base::AsciiUpper(range.Type) != "SEMVER") continue;
      if (VersionInRangeEvents(v, range.Events)) return true;
    }
  }
  return false;
}

bool VersionInRangeEvents(std::string_view version, const std::vector<OsvEvent>& events) {
  return VersionInRangeEvents(version, events, SemverCompare);
}

bool VersionInRangeEvents(std::string_view version, const std::vector<OsvEvent>& events,
                          VersionOrder order) {
  bool in = false;
  for (const auto& event : events) {
    if (!event.Introduced.empty()) {
      in = order(version, event.Introduced) >= 0;
    } else if (in) {
      if (!event.Fixed.empty()) return order(version, event.Fixed) < 0;
      if (!event.LastAffected.empty()) return order(version, event.LastAffected) <= 0;
    }
  }
  return in;
}

std::string NormalizeVersion(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  if (trimmed.front() == 'v') return std::string(trimmed);
  std::string normal = "v";
  normal += trimmed;
  return normal;
}

int64_t ParseInt(std::string_view text) {
  return base::ParseIntDetailed<int64_t>(text, kVersionNumber).Value;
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
    const auto x = base::ParseIntDetailed<int64_t>(as[i], kVersionNumber);
    const auto y = base::ParseIntDetailed<int64_t>(bs[i], kVersionNumber);
    // Numeric identifiers must fit in 64 bits; a longer run of digits is text.
    const bool xNumeric = x.Outcome == base::ParseIntOutcome::kOk;
    const bool yNumeric = y.Outcome == base::ParseIntOutcome::kOk;
    if (xNumeric && yNumeric) {
      if (int c = CmpInt(x.Value, y.Value)) return c;
      continue;
    }
    if (xNumeric) return -1;
    if (yNumeric) return 1;
    if (int c = as[i].compare(bs[i])) return c < 0 ? -1 : 1;
  }
}

}  // namespace scrutel
