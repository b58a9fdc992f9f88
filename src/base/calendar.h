#pragma once

namespace base {

// Gregorian leap years, proleptic before 1582 as in RFC 3339 and RFC 5322.
constexpr bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The days of `month` (1 to 12) in `year`.
constexpr int DaysInMonth(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

static_assert(DaysInMonth(2024, 2) == 29 && DaysInMonth(1900, 2) == 28 &&
              DaysInMonth(2000, 2) == 29 && DaysInMonth(2023, 12) == 31);

}  // namespace base
