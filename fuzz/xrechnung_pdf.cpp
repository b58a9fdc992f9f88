// The embedded invoice files of a PDF, then the detection on each of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ignore.h"
#include "xrechnung/detector.h"
#include "xrechnung/pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view pdf(reinterpret_cast<const char*>(data), size);
  auto files = xrechnung::ExtractEmbeddedXML(pdf);
  if (!files) return 0;
  for (const auto& [name, content] : *files) {
    base::Ignore(
        xrechnung::Detect(name, content),
        "the target looks for crashes and leaks; a refused document is an ordinary outcome");
  }
  return 0;
}
