#pragma once

#include <string>
#include <string_view>

namespace mime {

// Decodes the RFC 2047 encoded words in a header field value to UTF-8;
// adjacent words separated only by white space join without it. On any
// decoding error (an unknown character set, a broken word) the value is
// returned unchanged.
std::string DecodeHeader(std::string_view value);

// A raw header field value as one line: line breaks of folded fields and the
// white space around them become one space, and the ends are trimmed.
std::string UnfoldHeader(std::string_view raw);

}  // namespace mime
