#include "oauth/refresh_token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "base/system_error.h"
#include "base/unique_fd.h"

namespace oauth {

namespace {

// A refresh token is a few kilobytes at most; a larger file is not one.
constexpr size_t kMaxFileBytes = 64 << 10;

// Creates "<dir>/.<base>.<random>.tmp" for the owner only. O_EXCL and
// O_NOFOLLOW: a name planted in the folder beforehand, file or link, is never
// written through.
base::Error createTemp(const std::string& dir, const std::string& baseName, base::UniqueFd& fd,
                       std::string& name) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = dir + "/." + baseName + "." + std::to_string(random()) + ".tmp";
    fd.Reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return {};
    if (errno != EEXIST) return base::SystemError("open " + name);
  }
  return base::SystemError("open " + dir + "/." + baseName + ".*.tmp", EEXIST);
}

base::Error writeAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno != EINTR) return base::SystemError("write " + name);
  }
  return {};
}

// Writes, flushes and closes the temporary file. Flushed before the rename,
// so that a power loss cannot leave the token's name on an empty file.
base::Error fillTemp(base::UniqueFd fd, const std::string& name, const std::string& bytes) {
  if (auto err = writeAll(fd.Get(), name, bytes)) return err;
  if (::fsync(fd.Get()) != 0) return base::SystemError("sync " + name);
  if (auto err = fd.Close()) return base::SystemError("close " + name, base::ErrnoOf(err));
  return {};
}

// Makes the rename itself durable.
base::Error syncDirectory(const std::string& dir) {
  const base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::SystemError("open " + dir);
  if (::fsync(fd.Get()) != 0) return base::SystemError("sync " + dir);
  return {};
}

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
  const auto slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string baseName = slash == std::string::npos ? path : path.substr(slash + 1);

  base::UniqueFd fd;
  std::string tempName;
  if (auto err = createTemp(dir, baseName, fd, tempName)) {
    return base::Wrap("save refresh token", err);
  }
  base::Error err = fillTemp(std::move(fd), tempName, token + "\n");
  if (!err && ::rename(tempName.c_str(), path.c_str()) != 0) {
    err = base::SystemError("rename " + tempName + " " + path);
  }
  if (err) {
    ::unlink(tempName.c_str());
    return base::Wrap("save refresh token", err);
  }
  if (auto syncErr = syncDirectory(dir)) return base::Wrap("save refresh token", syncErr);
  return {};
}

}  // namespace oauth
