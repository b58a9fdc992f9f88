// Version parsing and ordering; the input holds two versions separated by a
// line feed. The order must be antisymmetric and reflexive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scrutel/version_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\n');
  std::string_view a = text.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
  scrutel::ParseSemver(a);
  scrutel::ParseSemver(b);
  scrutel::NormalizeVersion(a);
  int ab = scrutel::SemverCompare(a, b);
  int ba = scrutel::SemverCompare(b, a);
  if (ab < -1 || ab > 1 || ab != -ba) std::abort();
  if (scrutel::SemverCompare(a, a) != 0) std::abort();
  return 0;
}
