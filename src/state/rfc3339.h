#pragma once

#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace state {

// Parses 2006-01-02T15:04:05.999999999Z07:00 strictly (any number of
// fraction digits, nanoseconds kept). The time keeps its offset; "Z" gives
// UTC, and an offset that is the local one at that instant gives local time.
base::Result<base::Time> ParseRFC3339(std::string_view text);

}  // namespace state
