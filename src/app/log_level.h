#pragma once

#include <string_view>

#include "log/log.h"

namespace app {

// Reads "debug", "info", "warn" or "error" in any case, optionally followed
// by a signed offset ("warn+2", "info-4"). Anything else is INFO.
logging::Level parseLogLevel(std::string_view text);

}  // namespace app
