#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace mime {

// Converts text in the named character set to UTF-8. Bytes that are invalid
// in that character set become U+FFFD; only an unknown character set fails.
// UTF-8 and US-ASCII text is passed through unchanged.
base::Result<std::string> ConvertToUTF8(std::string_view charset, std::string_view text);

// Maps a character set name as mail software writes it to one iconv knows.
// By default the name goes to iconv as it is; the examination installs
// GMime's wider table of aliases. Kept apart so that code which only decodes
// header words (the listing) does not load the MIME library.
using CharsetNameResolver = const char* (*)(const char*);
void SetCharsetNameResolver(CharsetNameResolver resolve);

// Whether convertToUTF8 knows the character set.
bool KnownCharset(std::string_view charset);

}  // namespace mime
