// The attachment walk over a raw message, with the summary filled.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ignore.h"
#include "mime/attachment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  mime::HeaderSummary summary;
  size_t total = 0;
  base::Ignore(mime::Walk(message, &summary,
                          [&](std::string_view fileName, std::string_view mediaType,
                              std::string_view content) -> base::Error {
                            total += fileName.size() + mediaType.size() + content.size();
                            return {};
                          }),
               "the target looks for crashes and leaks; a broken message is an ordinary outcome");
  return 0;
}
