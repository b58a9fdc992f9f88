#pragma once

#include <map>
#include <string>
#include <string_view>

namespace mime {

// A parsed "Content-Type" or "Content-Disposition" value.
struct MediaType {
  std::string type;                           // lower case; empty when unparsable
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses a media type or disposition with its parameters (RFC 2045), joining
// RFC 2231 continuations and decoding extended values to UTF-8. Quotes are
// removed; RFC 2047 encoded words are left as they are. A value whose
// parameters cannot be parsed gives its type and no parameters.
MediaType ParseMediaType(std::string_view value);

}  // namespace mime
