// Reading and validating the configuration file, with no environment.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ignore.h"
#include "config/config.h"
#include "temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path =
      fuzz::WriteTempFile(std::string_view(reinterpret_cast<const char*>(data), size));
  config::LoadOptions options;
  options.searchDirs.clear();
  options.getenv = [](const char*) -> const char* { return nullptr; };
  base::Ignore(config::Load(path, options),
               "the target looks for crashes and leaks; a refused file is an ordinary outcome");
  return 0;
}
