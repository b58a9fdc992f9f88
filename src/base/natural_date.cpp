#include "base/natural_date.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/calendar.h"
#include "base/parse_int.h"
#include "base/quote.h"
#include "base/strings.h"

namespace base {

namespace {

constexpr const char* kMonthNames[] = {"january",   "february", "march",    "april",
                                       "may",       "june",     "july",     "august",
                                       "september", "october",  "november", "december"};
constexpr const char* kDayNames[] = {"sunday",   "monday", "tuesday", "wednesday",
                                     "thursday", "friday", "saturday"};

std::string normalise(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u) || c == ',') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += AsciiLower(c);
  }
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t sp; (sp = s.find(' ', start)) != std::string::npos; start = sp + 1) {
    out.push_back(s.substr(start, sp - start));
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// The clock counts nanoseconds in 64 bits, about the years 1678 to 2262;
// two days of margin leave room for any UTC offset.
constexpr int64_t kMaxUnixSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(SysClock::duration::max()).count() - 2 * 86400;

bool representable(int64_t unixSeconds) {
  return unixSeconds > -kMaxUnixSeconds && unixSeconds < kMaxUnixSeconds;
}

// A civil date and time in the reference's offset.
std::optional<Time> civilTime(const Time& ref, int year, int month, int day, int hour = 0,
                              int minute = 0, int second = 0) {
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  const int64_t localSecs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  if (!representable(localSecs)) return std::nullopt;
  // Find the offset in force at that local time: start from the reference's
  // and correct once, which settles daylight-saving changes.
  int64_t utc = localSecs - ref.offsetSeconds;
  Time t = Time::InLocal(SysClock::time_point(std::chrono::seconds(utc)));
  if (t.offsetSeconds != ref.offsetSeconds) {
    utc = localSecs - t.offsetSeconds;
    t = Time::InLocal(SysClock::time_point(std::chrono::seconds(utc)));
  }
  return t;
}

Time startOfDay(const Time& t) {
  const auto c = t.Civil();
  return *civilTime(t, c.year, c.month, c.day);
}

std::optional<Time> addDays(const Time& t, int64_t days) {
  const auto c = t.Civil();
  const int64_t target =
      DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) + days;
  if (!representable(target * 86400)) return std::nullopt;
  // Back to a civil date, keeping the wall-clock time.
  const auto shifted = Time::InUTC(SysClock::time_point(std::chrono::seconds(target * 86400)));
  const auto d = shifted.Civil();
  return civilTime(t, d.year, d.month, d.day, c.hour, c.minute, c.second);
}

std::optional<Time> addMonths(const Time& t, int64_t months) {
  const auto c = t.Civil();
  int64_t index = static_cast<int64_t>(c.year) * 12 + (c.month - 1) + months;
  if (index < 0) return std::nullopt;  // before year 0, far outside the clock's range
  const int year = static_cast<int>(index / 12);
  const int month = static_cast<int>(index % 12) + 1;
  const int day = std::min(c.day, DaysInMonth(year, month));
  return civilTime(t, year, month, day, c.hour, c.minute, c.second);
}

// `seconds` before `t`, or nothing outside the clock's range.
std::optional<Time> secondsBefore(const Time& t, int64_t seconds) {
  const auto sinceEpoch = t.instant.time_since_epoch();
  const auto whole = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const int64_t target = whole.count() - seconds;
  if (!representable(target)) return std::nullopt;
  return Time::InLocal(SysClock::time_point(std::chrono::seconds(target)) + (sinceEpoch - whole));
}

std::optional<int> monthIndex(const std::string& word) {
  for (int i = 0; i < 12; ++i) {
    const std::string name = kMonthNames[i];
    if (word == name || (word.size() >= 3 && name.compare(0, word.size(), word) == 0)) return i + 1;
  }
  return std::nullopt;
}

std::optional<int> weekdayIndex(const std::string& word) {
  for (int i = 0; i < 7; ++i) {
    const std::string name = kDayNames[i];
    if (word == name || (word.size() >= 3 && name.compare(0, word.size(), word) == 0)) return i;
  }
  return std::nullopt;
}

// The value of a few decimal digits that a pattern already matched.
int digitsValue(std::string_view digits) { return ParseInt<int>(digits).value_or(0); }

std::optional<int64_t> count(const std::string& word) {
  if (word == "a" || word == "an" || word == "one") return 1;
  if (word.size() > 9) return std::nullopt;
  // Unsigned: a count has no sign.
  if (const auto n = ParseInt<uint32_t>(word)) return *n;
  return std::nullopt;
}

std::optional<Time> shiftBy(const Time& ref, int64_t n, std::string unit) {
  if (unit.size() > 1 && unit.back() == 's') unit.pop_back();
  if (unit == "second" || unit == "sec") return secondsBefore(ref, n);
  if (unit == "minute" || unit == "min") return secondsBefore(ref, 60 * n);
  if (unit == "hour") return secondsBefore(ref, 3600 * n);
  if (unit == "day") return addDays(ref, -n);
  if (unit == "week") return addDays(ref, -7 * n);
  if (unit == "month") return addMonths(ref, -n);
  if (unit == "year") return addMonths(ref, -12 * n);
  return std::nullopt;
}

std::optional<Time> parseNumeric(const std::string& s, const Time& ref) {
  static const std::regex iso(
      R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})(?:[ t](\d{1,2}):(\d{2})(?::(\d{2}))?)?)");
  static const std::regex german(R"((\d{1,2})\.(\d{1,2})\.(\d{4}))");
  std::smatch m;
  if (std::regex_match(s, m, iso)) {
    auto num = [&](int i) { return m[i].matched ? digitsValue(m[i].str()) : 0; };
    return civilTime(ref, num(1), num(2), num(3), num(4), num(5), num(6));
  }
  if (std::regex_match(s, m, german)) {
    return civilTime(ref, digitsValue(m[3].str()), digitsValue(m[2].str()),
                     digitsValue(m[1].str()));
  }
  return std::nullopt;
}

// "march", "march 5", "5 march", "march 2024", "march 5 2024", "5 march 2024"
std::optional<Time> parseMonthDate(const std::vector<std::string>& w, const Time& ref) {
  std::optional<int> month, day, year;
  for (const auto& word : w) {
    size_t digitCount = 0;
    while (digitCount < word.size() && std::isdigit(static_cast<unsigned char>(word[digitCount])))
      ++digitCount;
    const std::string digits = word.substr(0, digitCount);
    if (auto m = monthIndex(word); m && !month) {
      month = m;
    } else if (!digits.empty() && digits.size() <= 2 && !day &&
               (word == digits || word == digits + "st" || word == digits + "nd" ||
                word == digits + "rd" || word == digits + "th" || word == digits + ".")) {
      day = digitsValue(digits);
    } else if (word.size() == 4 && word == digits && !year) {
      year = digitsValue(word);
    } else {
      return std::nullopt;
    }
  }
  if (!month) return std::nullopt;
  const auto c = ref.Civil();
  if (year) return civilTime(ref, *year, *month, day.value_or(1));
  // Without a year, the most recent such date that is not in the future.
  auto t = civilTime(ref, c.year, *month, day.value_or(1));
  if (t && ref < *t) t = civilTime(ref, c.year - 1, *month, day.value_or(1));
  return t;
}

}  // namespace

Result<Time> ParseNaturalDate(std::string_view text, const Time& reference) {
  const std::string s = normalise(text);
  const Time ref = reference.Local();
  auto fail = [&] { return Errorf("cannot understand date {}", Quote(text)); };
  if (s.empty()) return fail();

  if (auto t = parseNumeric(s, ref)) return *t;
  if (s == "now") return ref;
  if (s == "today") return startOfDay(ref);
  if (s == "yesterday") {
    if (auto t = addDays(ref, -1)) return startOfDay(*t);
    return fail();
  }

  const auto w = words(s);
  if (w.size() == 3 && w[2] == "ago") {
    if (auto n = count(w[0])) {
      if (auto t = shiftBy(ref, *n, w[1])) return *t;
    }
    return fail();
  }
  if (w.size() == 2 && (w[0] == "last" || w[0] == "past" || w[0] == "previous")) {
    if (auto t = shiftBy(ref, 1, w[1])) return *t;
    if (auto wd = weekdayIndex(w[1])) {
      const int today = ref.Civil().weekday;
      int back = (today - *wd + 7) % 7;
      if (back == 0) back = 7;
      if (auto t = addDays(ref, -back)) return startOfDay(*t);
      return fail();
    }
    return fail();
  }
  if (w.size() == 1) {
    if (auto wd = weekdayIndex(w[0])) {
      const int today = ref.Civil().weekday;
      if (auto t = addDays(ref, -((today - *wd + 7) % 7))) return startOfDay(*t);
      return fail();
    }
  }
  if (auto t = parseMonthDate(w, ref)) return *t;
  return fail();
}

}  // namespace base
