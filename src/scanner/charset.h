#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace scanner {

// Converts text in the named character set to UTF-8. Bytes that are invalid
// in that character set become U+FFFD; only an unknown character set fails.
// UTF-8 and US-ASCII text is passed through unchanged.
base::Result<std::string> convertToUTF8(std::string_view charset, std::string_view text);

// Whether convertToUTF8 knows the character set.
bool knownCharset(std::string_view charset);

}  // namespace scanner
