#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace oauth {

// The refresh token kept at `path`, or none when the file does not exist.
base::Result<std::optional<std::string>> LoadRefreshToken(const std::string& path);

// Replaces the token at `path` atomically (a synced temporary file renamed
// over it), readable by the owner only.
base::Error SaveRefreshToken(const std::string& path, const std::string& token);

}  // namespace oauth
