#pragma once

#include <string_view>

#include "base/error.h"

namespace state {

// "<what>: <reason>", the reason being the system's text for `errnum` in
// lower case ("open ./state.json: no such file or directory").
base::Error OSError(std::string_view what, int errnum);

}  // namespace state
