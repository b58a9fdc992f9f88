#pragma once

#include <string_view>

#include "base/writer.h"
#include "log/log.h"

namespace logging {

// The handler for a resolved format name ("journal", "colorterm", "plain",
// "json") writing to `out`. Any other name warns on `warnings` and gives JSON.
HandlerPtr NewHandler(std::string_view format, Level lvl, base::Writer& out = base::Stdout(),
                      base::Writer& warnings = base::Stderr());

}  // namespace logging
