// The natural-language date parser against a fixed reference time.
#include "base/natural_date.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // 2024-03-05 10:00:00 +01:00
  static const base::Time reference =
      base::Time::WithOffset(base::SysClock::time_point(std::chrono::seconds(1709629200)), 3600);
  auto parsed = base::ParseNaturalDate(text, reference);
  if (parsed.Ok()) base::FormatRFC3339Nano(*parsed);
  return 0;
}
