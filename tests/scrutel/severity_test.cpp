/*
 * Fixes the numbers that severity texts turn into. CVSSV3BaseScore computes a score from a version
 * 3 vector with the help of the weight, power, minimum and rounding functions, which are also
 * tested alone. FindingSeverityScore sits on top and takes whatever a finding carries: a vector, a
 * severity word or text with a number in it.
 */
#include "scrutel/severity.h"

#include <gtest/gtest.h>

namespace scrutel {
namespace {

TEST(CVSSv3, BaseScoreTable) {
  struct Case {
    const char* vector;
    double want;
  };
  const Case cases[] = {
      {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", 9.8},
      {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:C/C:H/I:H/A:H", 10.0},
      {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:L/I:N/A:N", 5.3},
      {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:N/I:N/A:N", 0},
      {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:C/C:N/I:N/A:N", 0},
      {"CVSS:3.1/AV:N/AC:L/PR:L/UI:N/S:C/C:L/I:L/A:N", 6.4},
      {"CVSS:3.1/AV:L/AC:L/PR:L/UI:N/S:U/C:H/I:H/A:H", 7.8},
      {"CVSS:3.0/AV:L/AC:H/PR:H/UI:R/S:C/C:L/I:L/A:N", 3.7},
      // Missing AV weighs 0, so only the impact counts.
      {"CVSS:3.1/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", 5.9},
      // A repeated metric: the last value wins.
      {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H/AV:P", 6.8},
      {"CVSS:3.1", 0},
      {"CVSS:3.1/AV:X/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", 5.9},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(CVSSV3BaseScore(c.vector), c.want) << c.vector;
}

TEST(CVSSv3, Helpers) {
  EXPECT_DOUBLE_EQ(RoundUp1(4.02), 4.1);
  EXPECT_DOUBLE_EQ(RoundUp1(4.0), 4.0);
  EXPECT_DOUBLE_EQ(RoundUp1(0), 0);
  EXPECT_DOUBLE_EQ(Pow15(2), 32768);
  EXPECT_DOUBLE_EQ(MinFloat(11.2, 10), 10);
  // The weight of PR depends on scope: L counts 0.68 when scope is changed and 0.62 when not. An
  // unknown letter weighs 0.
  EXPECT_DOUBLE_EQ(CVSSMetric(CVSSPRWeights(true), "L"), 0.68);
  EXPECT_DOUBLE_EQ(CVSSMetric(CVSSPRWeights(false), "L"), 0.62);
  EXPECT_DOUBLE_EQ(CVSSMetric(CVSSPRWeights(false), "Z"), 0);
}

TEST(FindingSeverity, ScoreTable) {
  struct Case {
    const char* severity;
    double want;
  };
  // Words and vectors match in either case, with outer blanks ignored. Elsewhere the first run
  // that reads as a number counts: "1.2.3" does not, so 6.1 is taken. Nothing caps 12.5 at 10.
  const Case cases[] = {
      {"", 0},
      {"LOW", 1.0},
      {"MEDIUM", 4.0},
      {"High", 7.0},
      {"  critical \n", 9.0},
      {"MODERATE", 0},
      {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", 9.8},
      {"cvss:3.1/av:n/ac:l/pr:n/ui:n/s:u/c:h/i:h/a:h", 9.8},
      {" CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:C/C:H/I:H/A:H ", 10.0},
      {"CVSS:3.1", 0},
      {"CVSS:3.", 0},
      {"7.5", 7.5},
      {"score 9.8 (critical)", 9.8},
      {"1.2.3 then 6.1", 6.1},
      {". then .5", 0.5},
      {"12.5", 12.5},
      {"CVSS:4.0/AV:N/AC:L/AT:N/PR:N/UI:N/VC:H/VI:H/VA:H/SC:N/SI:N/SA:N", 4.0},
  };
  for (const auto& c : cases) {
    Finding finding;
    finding.severity = c.severity;
    EXPECT_DOUBLE_EQ(FindingSeverityScore(finding), c.want) << '"' << c.severity << '"';
  }
}

}  // namespace
}  // namespace scrutel
