// The CVSS 3 base score of any vector lies between 0 and 10.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scrutel/severity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view vector(reinterpret_cast<const char*>(data), size);
  double score = scrutel::CVSSV3BaseScore(vector);
  if (!(score >= 0 && score <= 10)) std::abort();
  return 0;
}
