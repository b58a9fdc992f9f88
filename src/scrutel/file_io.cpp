/*
 * Reads and writes whole files and creates directory chains with plain POSIX calls. An empty
 * base::Error means success; on failure errno is saved before the message is built, since that may
 * change it.
 */
#include "scrutel/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"
#include "base/unique_fd.h"

namespace scrutel {

// Appends to `out` without clearing it, and on a read error leaves there what was read so far.
base::Error ReadWholeFile(const std::string& path, std::string& out) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return base::SystemError("open " + path, err);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return base::SystemError("read " + path, err);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

base::Error WriteWholeFile(const std::string& path, std::string_view data, unsigned mode) {
  // The mode, less the umask, applies only to a newly created file. An existing one is truncated
  // in place, so a failed write leaves it incomplete.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) {
    const int err = errno;
    return base::SystemError("open " + path, err);
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd.Get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return base::SystemError("write " + path, err);
    }
    // write may accept fewer bytes than asked; the loop goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so the result is checked here.
  if (const base::Error err = fd.Close())
    return base::SystemError("close " + path, base::ErrnoOf(err));
  return {};
}

base::Error MakeDirs(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("mkdir {}: not a directory", dir);
  }
  const auto slash = dir.find_last_of('/');
  // Recursion ends at the first existing parent, at "/" or at a name without a slash: "a/b/c"
  // creates a, then a/b, then a/b/c.
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MakeDirs(dir.substr(0, slash), mode)) return err;
  }
  // Another process may create the directory between the stat and this call, hence EEXIST is
  // accepted.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    const int err = errno;
    return base::SystemError("mkdir " + dir, err);
  }
  return {};
}

}  // namespace scrutel
