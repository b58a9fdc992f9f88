/*
 * Checks how date phrases are resolved against a fixed reference time in the Berlin zone. The
 * fixture sets the zone before it builds the reference, and each test passes that reference or one
 * of its own, so results do not depend on the clock. Phrases resolve to the reference or earlier,
 * and text that cannot be read, points forward or leaves the clock's range gives an error.
 */
#include "base/natural_date.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class NaturalDate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before InLocal below, which takes its offset from the zone in force; tzset makes
    // the C library read the changed variable.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // Wednesday, 2024-03-13 15:30:00 +01:00
    reference_ = base::Time::InLocal(base::SysClock::time_point(std::chrono::seconds(1710340200)));
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  base::Time reference_;
};

// Named days and dates start at midnight, while counted spans keep the reference's 15:30. A
// weekday counts today as a match, so wednesday is the 13th, last wednesday the 6th, and thursday
// goes back six days to the 7th. April 2024 would lie ahead, so april means 2023.
TEST_F(NaturalDate, ResolvesTowardThePast) {
  struct Case {
    const char* text;
    const char* want;  // local date and time
  } cases[] = {
      {"2024-01-01", "2024-01-01 00:00:00"},
      {"2024-01-01 08:15", "2024-01-01 08:15:00"},
      {"2024-01-01T08:15:30", "2024-01-01 08:15:30"},
      {"2023/12/24", "2023-12-24 00:00:00"},
      {"24.12.2023", "2023-12-24 00:00:00"},
      {"today", "2024-03-13 00:00:00"},
      {"Yesterday", "2024-03-12 00:00:00"},
      {"now", "2024-03-13 15:30:00"},
      {"3 days ago", "2024-03-10 15:30:00"},
      {"1 day ago", "2024-03-12 15:30:00"},
      {"a week ago", "2024-03-06 15:30:00"},
      {"2 weeks ago", "2024-02-28 15:30:00"},
      {"2 months ago", "2024-01-13 15:30:00"},
      {"1 year ago", "2023-03-13 15:30:00"},
      {"5 hours ago", "2024-03-13 10:30:00"},
      {"last week", "2024-03-06 15:30:00"},
      {"last month", "2024-02-13 15:30:00"},
      {"last year", "2023-03-13 15:30:00"},
      {"  LAST   Week ", "2024-03-06 15:30:00"},
      {"monday", "2024-03-11 00:00:00"},
      {"wednesday", "2024-03-13 00:00:00"},
      {"thursday", "2024-03-07 00:00:00"},
      {"last wednesday", "2024-03-06 00:00:00"},
      {"march 1", "2024-03-01 00:00:00"},
      {"april", "2023-04-01 00:00:00"},
      {"5 january 2022", "2022-01-05 00:00:00"},
      {"June 3, 2023", "2023-06-03 00:00:00"},
      {"31 days ago", "2024-02-11 15:30:00"},
  };
  for (const auto& c : cases) {
    auto got = base::ParseNaturalDate(c.text, reference_);
    // Has to stop the test on failure, since reading the value of an error aborts the whole
    // process.
    ASSERT_TRUE(got.Ok()) << c.text << ": " << got.Err().Message();
    EXPECT_EQ(base::FormatDateTime(*got), c.want) << c.text;
  }
}

TEST_F(NaturalDate, MonthArithmeticClampsToMonthEnd) {
  // 2024-03-31 12:00 +02:00 (summer time has begun)
  const auto endOfMarch =
      base::Time::InLocal(base::SysClock::time_point(std::chrono::seconds(1711879200)));
  // 31 February does not exist, so the day drops to the 29th, 2024 being a leap year. The clock
  // time stays 12:00 although the offset changes from two hours to one.
  auto got = base::ParseNaturalDate("1 month ago", endOfMarch);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(base::FormatDateTime(*got), "2024-02-29 12:00:00");
  EXPECT_EQ(got->offsetSeconds, 3600) << "February is winter time";
}

// A written date is not clamped the way month arithmetic is: 2023-02-29 is an error, not the 28th.
TEST_F(NaturalDate, RejectsWhatItCannotRead) {
  for (const char* text : {"", "   ", "soon", "2024-13-01", "2023-02-29", "ago", "x days ago",
                           "3 fortnights ago", "next week", "last", "2024-01-01 25:00", "march 40",
                           // Outside the clock's range (about 1678 to 2262): no overflow.
                           "0001-01-01", "9999-12-31", "999999999 hours ago", "999999999 days ago",
                           "999999999 weeks ago", "999999999 years ago",
                           // Digits after something else are neither a day nor a year.
                           "a5th march", "x5. march",
                           "\x8b\xce\x93"
                           "1"}) {
    auto got = base::ParseNaturalDate(text, reference_);
    EXPECT_FALSE(got.Ok()) << text;
  }
}

}  // namespace
