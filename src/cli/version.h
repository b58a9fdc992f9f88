#pragma once

#include <string>

namespace cli {

// The program's version from the build record, or "dev" without one.
std::string Version();

}  // namespace cli
