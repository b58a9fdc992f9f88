// The envelope listing: one FETCH response as the server sent it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imapclient/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  imapclient::ParseFetchResponse(text);
  imapclient::ParseEnvelope(text);
  imapclient::SplitEnvelopeFields(text);
  imapclient::ExtractFirstAddress(text);
  imapclient::SplitQuotedFields(text);
  imapclient::Unquote(text);
  (void)imapclient::ParseIMAPDate(text);
  return 0;
}
