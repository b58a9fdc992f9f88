/*
 * Turns a timestamp string into an instant plus the offset it was written with. The date and time
 * are read from fixed columns, then the prefix is cut off so that an optional fraction and the
 * zone can be taken from what remains. Layout, field and zone checks come before the arithmetic,
 * and every failure quotes the whole input.
 */
#include "state/rfc3339.h"

#include <limits>
#include <optional>

#include "base/calendar.h"
#include "base/quote.h"

namespace state {

namespace {

// The decimal number of the two or four digits, or nullopt.
std::optional<int> digits(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool inRange(std::optional<int> v, int low, int high) { return v && *v >= low && *v <= high; }

}  // namespace

base::Result<base::Time> ParseRFC3339(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return base::Errorf("parsing time {} as RFC 3339: {}", base::Quote(text), why);
  };
  std::string_view s = text;
  // The length test comes first because the index tests after it read up to s[16].
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return fail("bad layout");
  }
  const auto year = digits(s.substr(0, 4));
  const auto month = digits(s.substr(5, 2));
  const auto day = digits(s.substr(8, 2));
  const auto hour = digits(s.substr(11, 2));
  const auto minute = digits(s.substr(14, 2));
  const auto second = digits(s.substr(17, 2));
  // Order matters: year and month must be valid before DaysInMonth dereferences them. 2023-02-29
  // fails here, and so does a leap second written as 60.
  if (!year || !inRange(month, 1, 12) || !inRange(day, 1, base::DaysInMonth(*year, *month)) ||
      !inRange(hour, 0, 23) || !inRange(minute, 0, 59) || !inRange(second, 0, 59)) {
    return fail("field out of range");
  }
  s.remove_prefix(19);

  int64_t nanos = 0;
  // A dot without a digit after it is left in place and then fails as a bad zone.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    // Weight of the first digit: ".25" gives 200000000 + 50000000. After nine digits the scale is
    // 0.
    int64_t scale = 100000000;
    for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
      nanos += (s[n] - '0') * scale;  // digits beyond the ninth are dropped
      scale /= 10;
    }
    s.remove_prefix(n);
  }

  int offset = 0;
  bool utc = false;
  if (s == "Z") {
    utc = true;
  } else {
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return fail("bad zone");
    const auto offsetHours = digits(s.substr(1, 2));
    const auto offsetMinutes = digits(s.substr(4, 2));
    if (!inRange(offsetHours, 0, 23) || !inRange(offsetMinutes, 0, 59)) {
      return fail("zone out of range");
    }
    // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800.
    offset = (*offsetHours * 60 + *offsetMinutes) * 60 * (s[0] == '-' ? -1 : 1);
  }

  // The time is held in 64-bit nanoseconds since 1970, so about 1678 to 2261;
  // the wall-clock time as well, which is how it is written back.
  const int64_t wallSeconds =
      base::DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) *
          86400 +
      *hour * 3600 + *minute * 60 + *second;
  // 12:00 at +02:00 is 10:00 UTC, so the offset is subtracted.
  const int64_t seconds = wallSeconds - offset;
  // One second less than the whole seconds that fit, which leaves room for adding nanos without
  // overflow.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (seconds < -kLimit || seconds > kLimit || wallSeconds < -kLimit || wallSeconds > kLimit) {
    return fail("year out of range");
  }
  const base::SysClock::time_point instant(std::chrono::duration_cast<base::SysClock::duration>(
      base::Nanos(seconds * 1000000000 + nanos)));

  if (utc) return base::Time::InUTC(instant);
  base::Time local = base::Time::InLocal(instant);
  if (local.offsetSeconds == offset) return local;
  return base::Time::WithOffset(instant, offset);
}

}  // namespace state
