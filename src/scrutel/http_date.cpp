/*
 * Converts between time_t and the English GMT date text that HTTP uses, with a variant that
 * carries a file's nanoseconds. The parser accepts both forms by cutting out the fraction before a
 * single scan. Day and month names are written from fixed tables, which keeps the output
 * independent of the locale.
 */
#include "scrutel/http_date.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>

namespace scrutel {

namespace {

// The order follows std::tm: tm_wday counts from Sunday as 0, tm_mon from January as 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[static_cast<size_t>(tm.tm_wday) % 7], tm.tm_mday,
                     kMonths[static_cast<size_t>(tm.tm_mon) % 12], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string FormatFileStamp(const struct timespec& t) {
  std::string date = FormatHTTPDate(t.tv_sec);
  // The last 4 characters are " GMT", so the fraction lands right after the seconds. Padding to
  // nine digits makes 123 nanoseconds ".000000123", not ".123".
  date.insert(date.size() - 4, fmt::format(".{:09}", t.tv_nsec));
  return date;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  std::string copy(text);
  // A file stamp's fraction: ".<digits>" right before " GMT".
  if (const auto dot = copy.rfind('.'); dot != std::string::npos && copy.size() > 4 &&
                                        copy.compare(copy.size() - 4, 4, " GMT") == 0 &&
                                        dot + 1 < copy.size() - 4) {
    // The length leaves out the dot and " GMT"; the erase below adds 1 to take the dot as well.
    const std::string digits = copy.substr(dot + 1, copy.size() - 4 - dot - 1);
    if (digits.find_first_not_of("0123456789") == std::string::npos) {
      copy.erase(dot, digits.size() + 1);
    }
  }
  char day[4] = {0};
  char month[4] = {0};
  std::tm tm{};
  int consumed = 0;
  // %n is not counted among the seven conversions. It is reached only after the literal "GMT" has
  // matched, so `consumed` stays 0 without it, and comparing it with the size also rejects
  // trailing text. The widths of 3 leave room for the terminator in the 4-byte buffers.
  if (std::sscanf(copy.c_str(), "%3[A-Za-z], %2d %3s %4d %2d:%2d:%2d GMT%n", day, &tm.tm_mday,
                  month, &tm.tm_year, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 7 ||
      static_cast<size_t>(consumed) != copy.size()) {
    return std::nullopt;
  }
  // -1 marks a month not found; the comparison is case-sensitive.
  tm.tm_mon = -1;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == month) tm.tm_mon = static_cast<int>(i);
  }
  if (tm.tm_mon < 0) return std::nullopt;
  tm.tm_year -= 1900;
  // timegm takes the fields as UTC, where mktime would apply the local time zone.
  return ::timegm(&tm);
}

}  // namespace scrutel
