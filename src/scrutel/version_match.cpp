/*
 * Decides whether a module version falls within an OSV entry's affected ranges.
 * IsModuleVersionAffected picks the matching package and its SEMVER ranges, and
 * VersionInRangeEvents walks the events of each, using SemverCompare unless the caller passes
 * another order. Comparison parses both texts leniently, so malformed versions still get a place
 * in the order instead of an error. The functions keep no state.
 */
#include "scrutel/version_match.h"

#include "base/parse_int.h"
#include "base/strings.h"

namespace scrutel {

namespace {

// Version numbers may carry a sign; one beyond 64 bits still orders above
// (or below) every other.
constexpr base::ParseIntOptions kVersionNumber = {.allowPlus = true, .clamp = true};

// Empty parts are kept and the result has at least one part: "1..2" gives "1", "" and "2", and an
// empty text gives one empty part. The views point into the caller's text, which must outlive
// them.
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
                             const OSVEntry& entry) {
  const std::string v = NormalizeVersion(version);
  for (const auto& affected : entry.affected) {
    if (affected.package.name != path) continue;
    // An affected element that names the package without giving ranges covers every version.
    if (affected.ranges.empty()) return true;
    for (const auto& range : affected.ranges) {
      if (base::AsciiUpper(range.type) != "SEMVER") continue;
      if (VersionInRangeEvents(v, range.events)) return true;
    }
  }
  return false;
}

bool VersionInRangeEvents(std::string_view version, const std::vector<OSVEvent>& events) {
  return VersionInRangeEvents(version, events, SemverCompare);
}

bool VersionInRangeEvents(std::string_view version, const std::vector<OSVEvent>& events,
                          VersionOrder order) {
  // With introduced 1.0.0 and fixed 1.2.0, version 1.1.9 turns this true and is below the fix, so
  // it is affected; 1.2.0 is not, as the fixed bound is exclusive while last_affected is
  // inclusive.
  bool in = false;
  for (const auto& event : events) {
    if (!event.introduced.empty()) {
      in = order(version, event.introduced) >= 0;
    } else if (in) {
      if (!event.fixed.empty()) return order(version, event.fixed) < 0;
      if (!event.lastAffected.empty()) return order(version, event.lastAffected) <= 0;
    }
  }
  // Reached when no upper bound ended the walk: a satisfied introduced event without a later fix
  // leaves the version affected.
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
  return base::ParseIntDetailed<int64_t>(text, kVersionNumber).value;
}

Semver ParseSemver(std::string_view text) {
  const std::string normalized = NormalizeVersion(text);
  std::string_view rest = normalized;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // Build metadata goes first, so that a dash inside it, as in "1.0.0+a-b", is not taken for the
  // start of a prerelease.
  rest = rest.substr(0, rest.find('+'));
  Semver out;
  const auto dash = rest.find('-');
  if (dash != std::string_view::npos) {
    out.prerelease = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  const auto parts = split(rest, '.');
  int64_t* fields[] = {&out.major, &out.minor, &out.patch};
  // Missing parts stay 0, so "1.2" equals "1.2.0"; parts after the third are ignored.
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) *fields[i] = ParseInt(parts[i]);
  return out;
}

int CmpInt(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int SemverCompare(std::string_view a, std::string_view b) {
  const Semver x = ParseSemver(a);
  const Semver y = ParseSemver(b);
  if (int c = CmpInt(x.major, y.major)) return c;
  if (int c = CmpInt(x.minor, y.minor)) return c;
  if (int c = CmpInt(x.patch, y.patch)) return c;
  return ComparePrerelease(x.prerelease, y.prerelease);
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 0;
  // A release ranks above its own prereleases: 1.0.0 is above 1.0.0-rc.1.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  const auto as = split(a, '.');
  const auto bs = split(b, '.');
  for (size_t i = 0;; ++i) {
    // When all shared identifiers are equal the shorter list is lower: "rc" is below "rc.1".
    if (i >= as.size()) return i >= bs.size() ? 0 : -1;
    if (i >= bs.size()) return 1;
    const auto x = base::ParseIntDetailed<int64_t>(as[i], kVersionNumber);
    const auto y = base::ParseIntDetailed<int64_t>(bs[i], kVersionNumber);
    // Numeric identifiers must fit in 64 bits; a longer run of digits is text.
    const bool xNumeric = x.outcome == base::ParseIntOutcome::kOk;
    const bool yNumeric = y.outcome == base::ParseIntOutcome::kOk;
    // Numbers compare by value, so "rc.2" is below "rc.10", which a text comparison would reverse.
    if (xNumeric && yNumeric) {
      if (int c = CmpInt(x.value, y.value)) return c;
      continue;
    }
    if (xNumeric) return -1;
    if (yNumeric) return 1;
    // compare may return any magnitude, so it is reduced to the -1 or 1 that callers expect.
    if (int c = as[i].compare(bs[i])) return c < 0 ? -1 : 1;
  }
}

}  // namespace scrutel
