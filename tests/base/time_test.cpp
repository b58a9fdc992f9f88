/*
 * Checks the text forms of times and durations. One instant is shown under several offsets, so the
 * table separates the choice of layout from the choice of zone. Further tests cover fractions of a
 * second, the local zone taken from the environment, and durations written in compact units.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using base::Time;

// 2024-03-05 13:07:09.120000000 UTC
const int64_t kInstant = 1709644029LL * 1000000000 + 120000000;

TEST(TimeFormat, Layouts) {
  const Time utc = Time::InUTC(base::SysClock::time_point(std::chrono::nanoseconds(kInstant)));
  const Time cet = Time::WithOffset(utc.instant, 3600);
  // The minus covers hours and minutes together, -16200 seconds, so 13:07 UTC becomes 08:37.
  const Time west = Time::WithOffset(utc.instant, -(4 * 3600 + 30 * 60));
  struct Case {
    // A function pointer lets one table cover all the layouts. The nanosecond form drops trailing
    // zeros and writes .12, while the millisecond form keeps three digits and writes .120.
    std::string (*format)(const Time&);
    Time time;
    const char* want;
  } cases[] = {
      {base::FormatRFC3339Nano, utc, "2024-03-05T13:07:09.12Z"},
      {base::FormatRFC3339Nano, cet, "2024-03-05T14:07:09.12+01:00"},
      {base::FormatRFC3339Nano, west, "2024-03-05T08:37:09.12-04:30"},
      {base::FormatRFC3339Millis, cet, "2024-03-05T14:07:09.120+01:00"},
      {base::FormatRFC5322, cet, "Tue, 05 Mar 2024 14:07:09 +0100"},
      {base::FormatIMAPDate, cet, "05-Mar-2024"},
      {base::FormatDateTime, cet, "2024-03-05 14:07:09"},
      {base::FormatSlashDateTime, cet, "2024/03/05 14:07:09"},
      {base::FormatDate, west, "2024-03-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.format(c.time), c.want);
}

TEST(TimeFormat, RFC3339WithoutFractionAndFullNanos) {
  const auto whole = Time::InUTC(base::SysClock::time_point(std::chrono::seconds(0)));
  EXPECT_EQ(base::FormatRFC3339Nano(whole), "1970-01-01T00:00:00Z");
  // One second plus 123456789 ns needs all nine digits, so nothing may be trimmed or rounded.
  const auto nanos =
      Time::InUTC(base::SysClock::time_point(std::chrono::nanoseconds(1000000000LL + 123456789)));
  EXPECT_EQ(base::FormatRFC3339Nano(nanos), "1970-01-01T00:00:01.123456789Z");
}

TEST(TimeFormat, LocalZoneFromEnvironment) {
  // The zone has to be in place before InLocal works out the offset. In July that is 7200 seconds,
  // so 12:00 UTC reads 14:00.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const auto summer = Time::InLocal(base::SysClock::time_point(std::chrono::seconds(1719835200)));
  EXPECT_EQ(summer.offsetSeconds, 7200);
  EXPECT_EQ(base::FormatRFC3339Nano(summer), "2024-07-01T14:00:00+02:00");
  unsetenv("TZ");
  tzset();
}

// Text starts at the largest unit in use and keeps the zeros below it, so an hour is 1h0m0s. Under
// a second a single smaller unit is used.
TEST(Duration, GoStyleText) {
  using namespace std::chrono;
  struct Case {
    base::Nanos d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 30s, "1h0m30s"},
      {150ms, "150ms"},
      {nanoseconds(42), "42ns"},
      {microseconds(3), "3µs"},
      {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.want);
}

}  // namespace
