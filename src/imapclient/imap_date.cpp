/*
 * Turns the date text of an envelope into an instant paired with the zone offset it was written
 * with. readDate splits the text at spaces, checks each field before converting it, computes
 * seconds as if the clock were UTC and then subtracts the offset. The first field that does not
 * fit ends the parse with no value, and ParseIMAPDate turns that into an error quoting the whole
 * text.
 */
#include "imapclient/imap_date.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

#include "base/calendar.h"
#include "base/quote.h"
#include "base/strings.h"

namespace imapclient {

namespace {

// Counts from 1, so that 0 is free to mean an unknown name; case is ignored.
int monthIndex(std::string_view name) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (base::EqualFoldAscii(name, kMonths[i])) return i + 1;
  }
  return 0;
}

bool isWeekday(std::string_view name) {
  for (const char* day : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) {
    if (base::EqualFoldAscii(name, day)) return true;
  }
  return false;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks neither for digits nor for overflow: callers run allDigits first and pass at most four
// characters.
int toInt(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// Splits at runs of spaces; empty when the text begins or ends with one.
std::vector<std::string_view> splitSpaces(std::string_view text) {
  std::vector<std::string_view> parts;
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return parts;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(i, end - i));
    i = end;
    while (i < text.size() && text[i] == ' ') ++i;
  }
  return parts;
}

// The offset the local zone gives `abbreviation` around `unixSeconds`, or 0.
int abbreviationOffset(std::string_view abbreviation, int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr || local.tm_zone == nullptr) return 0;
  // A name the local zone does not use at that moment counts as UTC: where winter is CET, "CEST"
  // in January yields 0.
  if (abbreviation != local.tm_zone) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

std::optional<base::Time> readDate(std::string_view text) {
  auto parts = splitSpaces(text);
  // "Tue, 5 Mar 2024 10:00:00 +0100" has six parts; without the weekday it has five.
  bool hasWeekday = parts.size() == 6;
  if (hasWeekday) {
    // "Mon," then the rest
    std::string_view weekday = parts.front();
    if (weekday.size() != 4 || weekday.back() != ',' || !isWeekday(weekday.substr(0, 3))) {
      return std::nullopt;
    }
    parts.erase(parts.begin());
  }
  if (parts.size() != 5) return std::nullopt;
  std::string_view day = parts[0], month = parts[1], year = parts[2], clock = parts[3],
                   zone = parts[4];
  if (!allDigits(day) || day.size() > 2) return std::nullopt;
  int monthNumber = monthIndex(month);
  if (monthNumber == 0) return std::nullopt;
  if (year.size() != 4 || !allDigits(year)) return std::nullopt;
  int y = toInt(year);
  int d = toInt(day);
  // The month must already be known to be 1 to 12 here; the year decides whether 29 Feb passes.
  if (d < 1 || d > base::DaysInMonth(y, monthNumber)) return std::nullopt;

  size_t colon1 = clock.find(':');
  if (colon1 == std::string_view::npos || colon1 == 0 || colon1 > 2) return std::nullopt;
  std::string_view hh = clock.substr(0, colon1);
  std::string_view rest = clock.substr(colon1 + 1);
  // The hour may have one digit, but minutes and seconds need two each: "9:05:00" leaves "05:00",
  // five characters with the colon at index 2.
  if (rest.size() != 5 || rest[2] != ':') return std::nullopt;
  std::string_view mm = rest.substr(0, 2), ss = rest.substr(3, 2);
  if (!allDigits(hh) || !allDigits(mm) || !allDigits(ss)) return std::nullopt;
  int h = toInt(hh), mi = toInt(mm), s = toInt(ss);
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;

  // 5 Mar 2024 10:00:00 is day 19787, so 1709632800; with +0100 the instant becomes 1709629200.
  int64_t civilSeconds =
      base::DaysFromCivil(y, static_cast<unsigned>(monthNumber), static_cast<unsigned>(d)) * 86400 +
      h * 3600 + mi * 60 + s;
  int offset = 0;
  // "-0530" gives -(5 * 3600 + 30 * 60) = -19800.
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && allDigits(zone.substr(1))) {
    int zh = toInt(zone.substr(1, 2)), zm = toInt(zone.substr(3, 2));
    if (zh > 24 || zm > 59) return std::nullopt;
    offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else if (hasWeekday && zone.size() >= 3 && zone.size() <= 5 &&
             std::all_of(zone.begin(), zone.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    // The offset is still unknown, so the lookup takes the written clock as UTC.
    offset = abbreviationOffset(zone, civilSeconds);
  } else {
    return std::nullopt;
  }
  // The clock counts nanoseconds in 64 bits and ends in 2262.
  constexpr int64_t kMaxUnixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(base::SysClock::duration::max()).count();
  // Compared in seconds, before the conversion to nanoseconds could overflow: year 9999 passes the
  // field checks but stops here.
  if (civilSeconds - offset >= kMaxUnixSeconds || civilSeconds - offset <= -kMaxUnixSeconds) {
    return std::nullopt;
  }
  auto instant = base::SysClock::time_point(std::chrono::seconds(civilSeconds - offset));
  return base::Time::WithOffset(instant, offset);
}

}  // namespace

base::Result<base::Time> ParseIMAPDate(std::string_view text) {
  if (auto t = readDate(text)) return *t;
  return base::Errorf("cannot parse date: {}", base::Quote(text));
}

}  // namespace imapclient
