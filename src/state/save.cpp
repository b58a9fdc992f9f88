#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "base/system_error.h"
#include "base/unique_fd.h"
#include "state/encode.h"
#include "state/state.h"

namespace state {

namespace {

// "<call>: <reason>" with the reason in lower case, as the state file's
// messages continue a sentence ("open ./state.json: no such file or directory").
base::Error lowerSystemError(const std::string& call, int errnum) {
  return base::SystemError(call, errnum, base::ReasonCase::kLowerFirst);
}

// Creates "<dir>/<base>.<random>.tmp" exclusively with permissions 0600,
// drawing a new number on a name clash.
base::Error createTemp(const std::string& dir, const std::string& baseName, base::UniqueFd& fd,
                       std::string& name) {
  std::random_device random;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = dir + "/" + baseName + "." + std::to_string(random()) + ".tmp";
    fd.Reset(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return {};
    const int errnum = errno;
    if (errnum != EEXIST) return lowerSystemError("open " + name, errnum);
  }
  return lowerSystemError("open " + dir + "/" + baseName + ".*.tmp", EEXIST);
}

base::Error writeAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int errnum = errno;
    if (errnum != EINTR) return lowerSystemError("write " + name, errnum);
  }
  return {};
}

// Writes, flushes and closes the temporary file; closes it on failure too.
base::Error fillTemp(base::UniqueFd fd, const std::string& name, const std::string& bytes) {
  // Flushed before the rename, so that a power loss cannot leave the state
  // file's name on an empty or partial file.
  base::Error err = writeAll(fd.Get(), name, bytes);
  if (!err && ::fsync(fd.Get()) != 0) err = lowerSystemError("sync " + name, errno);
  if (err) return base::Wrap("write temp state file", err);
  if (::fchmod(fd.Get(), 0644) != 0) {
    return base::Wrap("chmod temp state file", lowerSystemError("chmod " + name, errno));
  }
  if (const base::Error closeErr = fd.Close()) {
    return base::Wrap("close temp state file",
                      lowerSystemError("close " + name, base::ErrnoOf(closeErr)));
  }
  return {};
}

// Makes the rename itself durable.
base::Error syncDirectory(const std::string& dir) {
  const base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return lowerSystemError("open " + dir, errno);
  if (::fsync(fd.Get()) != 0) return lowerSystemError("sync " + dir, errno);
  return {};
}

}  // namespace

base::Error States::Save(const std::string& path) const {
  const std::string bytes = Encode(*this);

  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string baseName = slash == std::string::npos ? path : path.substr(slash + 1);

  base::UniqueFd fd;
  std::string tempName;
  if (auto err = createTemp(dir, baseName, fd, tempName)) {
    return base::Wrap("write temp state file", err);
  }
  base::Error err = fillTemp(std::move(fd), tempName, bytes);
  if (!err && ::rename(tempName.c_str(), path.c_str()) != 0) {
    err =
        base::Wrap("rename state file", lowerSystemError("rename " + tempName + " " + path, errno));
  }
  if (err) {
    ::unlink(tempName.c_str());
    return err;
  }
  if (auto syncErr = syncDirectory(dir.empty() ? "/" : dir)) {
    return base::Wrap("sync state file directory", syncErr);
  }
  return {};
}

}  // namespace state
