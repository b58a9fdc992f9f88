// A server's report on a refused token: the continuation's base64, then
// its JSON, both as the server chooses to send them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imapclient/sasl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = imapclient::Base64Decode(text);
  if (decoded.Ok()) {
    // Padding bits may be set in `text`, so only the round trip from the
    // bytes holds.
    auto again = imapclient::Base64Decode(imapclient::Base64Encode(*decoded));
    if (!again.Ok() || *again != *decoded) __builtin_trap();
    imapclient::ParseOAuthFailure(*decoded);
  }
  imapclient::ParseOAuthFailure(text);
  return 0;
}
