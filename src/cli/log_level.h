#pragma once

#include <optional>
#include <string_view>

#include "log/log.h"

namespace cli {

// Reads "debug", "info", "warn" (or "warning") or "error" (or "err") in any
// case, optionally followed by a signed offset ("warn+2", "info-4"); an empty
// text is INFO. Anything else, and a level above ERROR (which would hide the
// errors that end the service), gives nothing.
std::optional<logging::Level> ParseLogLevel(std::string_view text);

}  // namespace cli
