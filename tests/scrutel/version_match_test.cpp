/*
 * Covers the decision whether a module version is affected by an entry, from the bottom up.
 * ParseSemver and ParseInt read versions leniently and do not report errors, and SemverCompare
 * orders the results as -1, 0 or 1. VersionInRangeEvents uses that order to walk the events of a
 * range, and IsModuleVersionAffected picks the packages and ranges to walk. Each table fixes one
 * layer, so a failure in a lower one usually explains those above it.
 */
#include "scrutel/version_match.h"

#include <gtest/gtest.h>

#include <limits>

namespace scrutel {
namespace {

TEST(SemverOrder, PrecedenceChainAscends) {
  const std::vector<std::string> chain = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
  };
  // Compares every pair in both directions, not just neighbours, which also catches an order that
  // is not transitive. The chain holds the tricky steps: a number is below text (alpha.1,
  // alpha.beta), and numbers compare by value (beta.2, beta.11).
  for (size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(SemverCompare(chain[i], chain[i]), 0) << chain[i];
    for (size_t j = i + 1; j < chain.size(); ++j) {
      EXPECT_EQ(SemverCompare(chain[i], chain[j]), -1) << chain[i] << " < " << chain[j];
      EXPECT_EQ(SemverCompare(chain[j], chain[i]), 1) << chain[j] << " > " << chain[i];
    }
  }
}

TEST(SemverOrder, ComparisonTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Missing parts count as 0, and build metadata and a fourth part are ignored. Text that is no
  // number also reads as 0: just a lower-case v is stripped, so "V1.2.3" has major "V1" and equals
  // 0.2.3. Numbers too large for 64 bits stop at the maximum, which makes the two huge majors
  // equal.
  const Case cases[] = {
      {"1.2", "1.2.0", 0},
      {"v1.2.3", "1.2.3", 0},
      {"  1.2.3\t", "v1.2.3", 0},
      {"1.2.3+build5", "1.2.3", 0},
      {"1.2.3.4", "1.2.3", 0},
      {"1.10.0", "1.9.0", 1},
      {"2.0.0", "10.0.0", -1},
      // Commit-stamped versions sit between the previous release and the next.
      {"v1.2.4-0.20240102150405-0123456789ab", "v1.2.4", -1},
      {"v1.2.4-0.20240102150405-0123456789ab", "v1.2.3", 1},
      {"v0.0.0-20240102150405-0123456789ab", "0", -1},
      {"0.0.0", "0", 0},
      {"garbage", "0.0.0", 0},
      {"V1.2.3", "0.2.3", 0},
      {"1.0.0-01", "1.0.0-1", 0},
      // Beyond 64 bits a run of digits is text, and text is above numbers.
      {"1.0.0-99999999999999999999", "1.0.0-5", 1},
      {"1.0.0-99999999999999999999", "1.0.0-a", -1},
      {"1.0.0-a.b", "1.0.0-a", 1},
      {"99999999999999999999.0.0", "9223372036854775807.0.0", 0},
      {"-5.0.0", "0.0.0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SemverCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(SemverParse, LenientFields) {
  const Semver huge = ParseSemver("99999999999999999999.+5");
  EXPECT_EQ(huge.major, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(huge.minor, 0);  // "+" starts build metadata
  EXPECT_EQ(ParseInt("-99999999999999999999"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseInt("+42"), 42);
  // The whole text must be a number; there is no partial result of 4. Overflow, by contrast, gives
  // the nearest limit and not 0.
  EXPECT_EQ(ParseInt("4x"), 0);
  EXPECT_EQ(ParseInt(""), 0);
  // A signed numeric identifier is numeric.
  EXPECT_EQ(ComparePrerelease("+1", "1"), 0);
  EXPECT_EQ(ComparePrerelease("-1", "0"), -1);

  // The metadata is cut off at "+" first, so the hyphen in "meta-data" does not matter. The first
  // hyphen left then starts the pre-release, and the second one belongs to it.
  const Semver pre = ParseSemver("v1.2.3-rc.1-x+meta-data");
  EXPECT_EQ(pre.major, 1);
  EXPECT_EQ(pre.minor, 2);
  EXPECT_EQ(pre.patch, 3);
  EXPECT_EQ(pre.prerelease, "rc.1-x");

  const Semver capital = ParseSemver("V1.2.3");
  EXPECT_EQ(capital.major, 0);
  EXPECT_EQ(capital.minor, 2);
  EXPECT_EQ(capital.patch, 3);
}

TEST(SemverParse, NormalizeVersion) {
  // Blank input stays empty instead of becoming a bare "v", so "no version" remains recognisable.
  // A capital V is not taken for the prefix, hence "vV1".
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3", "v1.2.3"}, {"v1.2.3", "v1.2.3"}, {" 1.2.3 ", "v1.2.3"}, {"", ""},
      {"   ", ""},         {"V1", "vV1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeVersion(in), want) << '"' << in << '"';
}

// These three build events with a single field set. An empty string stands for an absent key, as
// in decoded entries.
OSVEvent introduced(const char* v) { return {.introduced = v, .fixed = "", .lastAffected = ""}; }
OSVEvent fixed(const char* v) { return {.introduced = "", .fixed = v, .lastAffected = ""}; }
OSVEvent lastAffected(const char* v) { return {.introduced = "", .fixed = "", .lastAffected = v}; }

TEST(RangeEvents, WalkTable) {
  struct Case {
    const char* name;
    std::vector<OSVEvent> events;
    const char* version;
    bool want;
  };
  // The two kinds of upper end differ: last_affected includes its version, so 1.3.0 matches and
  // 1.3.1 does not, while fixed excludes its own, so 1.2.0 in the next list is no longer affected.
  const std::vector<OSVEvent> lastAffectedRange = {introduced("1.0.0"), lastAffected("1.3.0")};
  const std::vector<OSVEvent> twoPairs = {introduced("0"), fixed("1.2.0"), introduced("1.4.0"),
                                          fixed("1.6.0")};
  const std::vector<OSVEvent> fromZero = {introduced("0"), fixed("1.0.0")};
  const std::vector<OSVEvent> doubleIntroduced = {introduced("1.0.0"), introduced("2.0.0"),
                                                  fixed("3.0.0")};
  const Case cases[] = {
      {"last_affected itself", lastAffectedRange, "v1.3.0", true},
      {"after last_affected", lastAffectedRange, "v1.3.1", false},
      {"before introduced", lastAffectedRange, "v0.9.0", false},
      {"first pair", twoPairs, "v1.1.0", true},
      {"walk ends at first fixed", twoPairs, "v1.5.0", false},
      {"fixed itself", twoPairs, "v1.2.0", false},
      {"zero release", fromZero, "v0.0.0", true},
      {"commit-stamped zero", fromZero, "v0.0.0-20240102150405-0123456789ab", false},
      {"pre-release below fixed", fromZero, "v1.0.0-rc.1", true},
      {"only introduced, at it", {introduced("1.0.0")}, "v1.0.0", true},
      {"only introduced, above", {introduced("1.0.0")}, "v7.0.0", true},
      {"only introduced, below", {introduced("1.0.0")}, "v0.9.9", false},
      {"only fixed", {fixed("1.2.0")}, "v1.0.0", false},
      {"later introduced overrides", doubleIntroduced, "v1.5.0", false},
      {"second introduced covers", doubleIntroduced, "v2.5.0", true},
      {"no events", {}, "v1.0.0", false},
  };
  // A version below the first introduced, or a range that has no introduced event, gives false;
  // introduced without an end covers everything from that version up.
  for (const auto& c : cases) {
    EXPECT_EQ(VersionInRangeEvents(c.version, c.events), c.want) << c.name;
  }
}

OSVAffected affected(const char* name, std::vector<OSVRange> ranges) {
  OSVAffected a;
  a.package.name = name;
  a.ranges = std::move(ranges);
  return a;
}

TEST(ModuleAffected, PackageAndRangeTypes) {
  const std::vector<OSVEvent> upTo2 = {introduced("0"), fixed("2.0.0")};
  struct Case {
    const char* name;
    std::vector<OSVAffected> affected;
    const char* version;
    bool want;
  };
  // An element without ranges affects every version, but one whose ranges are all of other types
  // affects none: those ranges are skipped and do not count as absent. The type is compared
  // without regard to case, the package name exactly. An element that does not match does not end
  // the search, so 1.0.0 fails "from 5.0.0" and then matches "below 2.0.0".
  const Case cases[] = {
      {"no ranges affects every version", {affected("openssl", {})}, "99.0.0", true},
      {"SEMVER range", {affected("openssl", {{"SEMVER", upTo2}})}, "1.0.0", true},
      {"SEMVER range, fixed version", {affected("openssl", {{"SEMVER", upTo2}})}, "2.0.0", false},
      {"lower-case semver", {affected("openssl", {{"semver", upTo2}})}, "v1.0.0", true},
      {"ECOSYSTEM and GIT ignored",
       {affected("openssl", {{"ECOSYSTEM", upTo2}, {"GIT", upTo2}})},
       "1.0.0",
       false},
      {"other package ignored", {affected("libressl", {})}, "1.0.0", false},
      {"name compared exactly", {affected("OpenSSL", {})}, "1.0.0", false},
      {"later element matches",
       {affected("openssl", {{"SEMVER", {introduced("5.0.0")}}}),
        affected("openssl", {{"SEMVER", upTo2}})},
       "1.0.0",
       true},
      {"no affected list", {}, "1.0.0", false},
  };
  for (const auto& c : cases) {
    // Only the affected list is filled in, since the decision needs nothing else from the entry.
    OSVEntry entry;
    entry.affected = c.affected;
    EXPECT_EQ(IsModuleVersionAffected("openssl", c.version, entry), c.want) << c.name;
  }
}

}  // namespace
}  // namespace scrutel
