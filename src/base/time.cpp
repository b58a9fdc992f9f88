/*
 * Converts between instants and civil dates in integer arithmetic, and writes times and durations
 * as text. The Time factories pair an instant with a UTC offset; Civil adds that offset and splits
 * the sum into fields, and the time formatters print those fields. Division rounds down throughout
 * the date conversion, so instants before 1970 work like later ones. Month and weekday names come
 * from fixed tables, so the locale does not affect them.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace base {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Rounds toward negative infinity where `/` rounds toward zero: -1 / 86400 is 0, but one second
// before the epoch belongs to day -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
void civilFromDays(int64_t z, int& y, int& m, int& d) {
  // Counts from 0000-03-01 instead. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 0 becomes 719468: era 4, year 369 of the era, day 306 of that
  // year, which is 1 January 1970.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next civil year.
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

std::string offsetText(int offsetSeconds, bool colon) {
  const char sign = offsetSeconds < 0 ? '-' : '+';
  // The sign is taken off before dividing, so -1800 gives -00:30 with its sign intact.
  const int abs = std::abs(offsetSeconds);
  return colon ? fmt::format("{}{:02}:{:02}", sign, abs / 3600, abs / 60 % 60)
               : fmt::format("{}{:02}{:02}", sign, abs / 3600, abs / 60 % 60);
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The inverse of civilFromDays, with January and February counted in the year before. The date
  // is not checked: `m` must be 1 to 12, and a day past the month's end runs on, so 30 February
  // 2024 gives the same count as 1 March.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Time Time::Now() { return InLocal(SysClock::now()); }

Time Time::FromUnixNanos(int64_t ns) {
  return InLocal(SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(Nanos(ns))));
}

Time Time::InLocal(SysClock::time_point t) {
  Time out;
  out.instant = t;
  out.zero = false;
  // Rounded down, so half a second before the epoch looks up second -1, not 0.
  const time_t secs = static_cast<time_t>(
      floorDiv(std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count(), 1000000000));
  struct tm tm {};
  // If the lookup fails, the instant is kept with offset 0 and an empty zone.
  if (localtime_r(&secs, &tm) != nullptr) {
    out.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
    out.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  }
  return out;
}

Time Time::InUTC(SysClock::time_point t) {
  Time out;
  out.instant = t;
  out.zero = false;
  out.zone = "UTC";
  return out;
}

Time Time::WithOffset(SysClock::time_point t, int offsetSeconds) {
  Time out;
  out.instant = t;
  out.zero = false;
  out.offsetSeconds = offsetSeconds;
  return out;
}

int64_t Time::UnixNanos() const {
  return std::chrono::duration_cast<Nanos>(instant.time_since_epoch()).count();
}

int64_t Time::Unix() const { return floorDiv(UnixNanos(), 1000000000); }

Time::CivilFields Time::Civil() const {
  // Shifting the instant by the offset lets the rest split it as if it were UTC.
  const int64_t ns = UnixNanos() + static_cast<int64_t>(offsetSeconds) * 1000000000;
  const int64_t secs = floorDiv(ns, 1000000000);
  const int64_t days = floorDiv(secs, 86400);
  const int64_t sod = secs - days * 86400;
  CivilFields c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  // `days % 7` lies between -6 and 6, and adding 11 makes it positive: day 0 gives 4, Thursday,
  // and day -1 gives 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.nanos = ns - secs * 1000000000;
  return c;
}

std::string FormatRFC3339Nano(const Time& t) {
  const auto c = t.Civil();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // Decided by the offset alone, so a local time at offset 0 also ends in Z.
  out += t.offsetSeconds == 0 ? "Z" : offsetText(t.offsetSeconds, true);
  return out;
}

std::string FormatRFC3339Millis(const Time& t) {
  const auto c = t.Civil();
  // Milliseconds are cut, not rounded: 999999999 ns prints as .999 and never carries into the
  // seconds.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanos / 1000000,
                     t.offsetSeconds == 0 ? "Z" : offsetText(t.offsetSeconds, true));
}

std::string FormatRFC5322(const Time& t) {
  const auto c = t.Civil();
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kWeekdays[c.weekday], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second,
                     offsetText(t.offsetSeconds, false));
}

std::string FormatIMAPDate(const Time& t) {
  const auto c = t.Civil();
  return fmt::format("{:02}-{}-{:04}", c.day, kMonths[c.month - 1], c.year);
}

std::string FormatDateTime(const Time& t) {
  const auto c = t.Civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string FormatSlashDateTime(const Time& t) {
  const auto c = t.Civil();
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string FormatDate(const Time& t) {
  const auto c = t.Civil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

namespace {

// Appends v / 10^prec with the fraction's trailing zeros removed.
void appendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  // Padding to `prec` digits keeps the leading zeros: 1050 with prec 3 leaves 50, written 050 and
  // trimmed to 05, for 1.05.
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += "." + digits;
}

}  // namespace

std::string FormatDuration(Nanos d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  // Adding 1 before negating keeps the smallest int64_t, whose negation does not fit, from
  // overflowing.
  const uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      appendFraction(out, u, 3);
      out += "µs";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t hours = u / 3600000000000ULL;
  const uint64_t minutes = u / 60000000000ULL % 60;
  const uint64_t secNanos = u % 60000000000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are still written after hours: 3603500000000 ns gives 1h0m3.5s.
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  appendFraction(out, secNanos, 9);
  out += "s";
  return out;
}

}  // namespace base
