#pragma once

#include <string>

#include "base/result.h"

namespace oauth {

// The whole of a small file (a key, a certificate, a key file): at most
// 1 MiB, larger is refused. Errors name the path and the system's reason.
base::Result<std::string> ReadFileText(const std::string& path);

}  // namespace oauth
