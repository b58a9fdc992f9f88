#include "temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/unique_fd.h"

namespace fuzz {

namespace {

std::string makeDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorbit-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

}  // namespace

const std::string& WriteTempFile(std::string_view content) {
  static const std::string dir = makeDir();
  static const std::string path = dir + "/input";
  // The directory goes when the process ends normally.
  static const int cleanup = std::atexit([] { std::filesystem::remove_all(dir); });
  (void)cleanup;
  const base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) std::abort();
  while (!content.empty()) {
    ssize_t n = write(fd.Get(), content.data(), content.size());
    if (n <= 0) std::abort();
    content.remove_prefix(static_cast<size_t>(n));
  }
  return path;
}

}  // namespace fuzz
