#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

using SysClock = std::chrono::system_clock;
using Nanos = std::chrono::nanoseconds;

// A point in time together with the UTC offset (and zone abbreviation, where
// known) it is to be shown in. The zero value stands for "no time".
struct Time {
  SysClock::time_point instant{};
  int offsetSeconds = 0;
  std::string zone;  // "UTC", "CET", or empty when only the offset is known
  bool zero = true;

  static Time Now();                            // local time zone
  static Time FromUnixNanos(int64_t ns);        // local time zone
  static Time InLocal(SysClock::time_point t);  // local time zone
  static Time InUTC(SysClock::time_point t);
  static Time WithOffset(SysClock::time_point t, int offsetSeconds);

  bool IsZero() const { return zero; }
  Time Local() const { return InLocal(instant); }
  Time UTC() const { return InUTC(instant); }
  int64_t UnixNanos() const;
  int64_t Unix() const;

  // Broken-down civil fields in the time's own offset.
  struct CivilFields {
    int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
    int64_t nanos;
  };
  CivilFields Civil() const;

  bool operator==(const Time& o) const { return zero == o.zero && instant == o.instant; }
  bool operator<(const Time& o) const { return instant < o.instant; }
};

// 2006-01-02T15:04:05.999999999Z07:00 (fraction without trailing zeros; Z for UTC).
std::string FormatRFC3339Nano(const Time& t);
// 2006-01-02T15:04:05.000Z07:00, the text form of times in log lines.
std::string FormatRFC3339Millis(const Time& t);
// Mon, 02 Jan 2006 15:04:05 -0700
std::string FormatRFC5322(const Time& t);
// 02-Jan-2006, the date of IMAP SEARCH criteria.
std::string FormatIMAPDate(const Time& t);
// 2006-01-02 15:04:05
std::string FormatDateTime(const Time& t);
// 2006/01/02 15:04:05
std::string FormatSlashDateTime(const Time& t);
// 2006-01-02
std::string FormatDate(const Time& t);

// Go-style duration text: "1h2m3.5s", "150ms", "0s".
std::string FormatDuration(Nanos d);

// Days since 1970-01-01 for a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);

}  // namespace base
