#include "oauth/refresh_token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "base/unique_fd.h"

namespace oauth {

namespace {

// A refresh token is a few kilobytes at most; a larger file is not one.
constexpr size_t kMaxFileBytes = 64 << 10;

}  // namespace

base::Result<std::optional<std::string>> LoadRefreshToken(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Wrap("load refresh token", base::SystemError("open " + path));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Wrap("load refresh token", base::SystemError("read " + path));
    }
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxFileBytes) {
      return base::Errorf("load refresh token: {} is larger than {} bytes", path, kMaxFileBytes);
    }
  }
  // Written by hand or by an editor, the file may end in a line break.
  return std::optional<std::string>(std::string(base::TrimSpace(text)));
}

base::Error SaveRefreshToken(const std::string& path, const std::string& token) {
  // ".<base>.<random>.tmp", hidden, and for the owner only like the token.
  if (auto err =
          base::WriteFileAtomically(path, token + "\n",
                                    base::AtomicWriteOptions{.mode = 0600,
                                                             .tempPrefix = ".",
                                                             .reasons = base::ReasonCase::kAsSystem,
                                                             .contexts = {},
                                                             .random = {}})) {
    return base::Wrap("save refresh token", err);
  }
  return {};
}

}  // namespace oauth
