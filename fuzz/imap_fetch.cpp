// The envelope listing: one FETCH response as the server sent it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ignore.h"
#include "imapclient/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  imapclient::ParseFetchResponse(text);
  imapclient::ParseEnvelope(text);
  imapclient::SplitEnvelopeFields(text);
  imapclient::ExtractFirstAddress(text);
  imapclient::SplitQuotedFields(text);
  imapclient::Unquote(text);
  base::Ignore(imapclient::ParseIMAPDate(text),
               "the target looks for crashes and leaks; a refused date is an ordinary outcome");
  return 0;
}
