#pragma once

#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace base {

// Reads a date written as people write it, relative to `reference` and
// resolving ambiguous expressions toward the past. Accepted, in any case:
//   2024-01-01, 2024-01-01 14:30[:05], 2024-01-01T14:30:05, 2024/01/01, 01.02.2024
//   now, today, yesterday
//   N minutes|hours|days|weeks|months|years ago (also "a"/"an" for one)
//   last week|month|year, a weekday name ("friday", "last friday")
//   a month name with an optional day and year ("march", "march 5", "5 march 2024")
Result<Time> ParseNaturalDate(std::string_view text, const Time& reference);

}  // namespace base
