#pragma once

#include <optional>
#include <string_view>

#include "base/time.h"

namespace mime {

// Parses a Date header field ("Tue, 05 Mar 2024 14:07:09 +0100" and the
// usual variants); the result keeps the field's own offset.
std::optional<base::Time> ParseRFC5322Date(std::string_view field);

}  // namespace mime
