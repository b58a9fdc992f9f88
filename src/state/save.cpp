#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "state/encode.h"
#include "state/os_error.h"
#include "state/state.h"

namespace state {

namespace {

// Creates "<dir>/<base>.<random>.tmp" exclusively with permissions 0600,
// drawing a new number on a name clash.
base::Error createTemp(const std::string& dir, const std::string& baseName, int& fd,
                       std::string& name) {
  std::random_device random;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = dir + "/" + baseName + "." + std::to_string(random()) + ".tmp";
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return {};
    const int errnum = errno;
    if (errnum != EEXIST) return OSError("open " + name, errnum);
  }
  return OSError("open " + dir + "/" + baseName + ".*.tmp", EEXIST);
}

base::Error writeAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int errnum = errno;
    if (errnum != EINTR) return OSError("write " + name, errnum);
  }
  return {};
}

// Writes, flushes and closes the temporary file; closes it on failure too.
base::Error fillTemp(int fd, const std::string& name, const std::string& bytes) {
  // Flushed before the rename, so that a power loss cannot leave the state
  // file's name on an empty or partial file.
  base::Error err = writeAll(fd, name, bytes);
  if (!err && ::fsync(fd) != 0) err = OSError("sync " + name, errno);
  if (err) {
    ::close(fd);
    return base::Wrap("write temp state file", err);
  }
  if (::fchmod(fd, 0644) != 0) {
    err = OSError("chmod " + name, errno);
    ::close(fd);
    return base::Wrap("chmod temp state file", err);
  }
  if (::close(fd) != 0) return base::Wrap("close temp state file", OSError("close " + name, errno));
  return {};
}

// Makes the rename itself durable.
base::Error syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OSError("open " + dir, errno);
  base::Error err;
  if (::fsync(fd) != 0) err = OSError("sync " + dir, errno);
  ::close(fd);
  return err;
}

}  // namespace

base::Error States::Save(const std::string& path) const {
  const std::string bytes = Encode(*this);

  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string baseName = slash == std::string::npos ? path : path.substr(slash + 1);

  int fd = -1;
  std::string tempName;
  if (auto err = createTemp(dir, baseName, fd, tempName)) {
    return base::Wrap("write temp state file", err);
  }
  base::Error err = fillTemp(fd, tempName, bytes);
  if (!err && ::rename(tempName.c_str(), path.c_str()) != 0) {
    err = base::Wrap("rename state file", OSError("rename " + tempName + " " + path, errno));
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
