// The envelope listing: one FETCH response as the server sent it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imapclient/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  imapclient::parseFetchResponse(text);
  imapclient::parseEnvelope(text);
  imapclient::splitEnvelopeFields(text);
  imapclient::extractFirstAddress(text);
  imapclient::splitQuotedFields(text);
  imapclient::unquote(text);
  (void)imapclient::parseIMAPDate(text);
  return 0;
}
