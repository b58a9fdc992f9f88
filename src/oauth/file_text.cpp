#include "oauth/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"
#include "base/unique_fd.h"

namespace oauth {

namespace {

// Far above any key or certificate chain; a larger file is a wrong path.
constexpr size_t kMaxFileBytes = 1 << 20;

}  // namespace

base::Result<std::string> ReadFileText(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return base::SystemError("open " + path);
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SystemError("read " + path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileBytes) {
      return base::Errorf("read {}: larger than {} bytes, not a key or certificate file", path,
                          kMaxFileBytes);
    }
  }
  return text;
}

}  // namespace oauth
