#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace scrutel {

// The whole content of a file; the error keeps the errno (base::ErrnoOf).
base::Error ReadWholeFile(const std::string& path, std::string& out);

// Creates or truncates `path` with `mode` and writes `data`.
base::Error WriteWholeFile(const std::string& path, std::string_view data, unsigned mode = 0600);

// Creates `dir` and its missing parents with `mode`.
base::Error MakeDirs(const std::string& dir, unsigned mode = 0700);

}  // namespace scrutel
