// XML invoice detection on one attachment.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xrechnung/detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto detection = xrechnung::Detect("invoice.xml", content);
  if (detection && detection->match) xrechnung::IsXRechnungProfile(detection->profile);
  return 0;
}
