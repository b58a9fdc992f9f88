#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "base/unique_fd.h"

namespace base {

namespace {

// Clashes of random numbers are rare; one that lasts this long means
// something else fills the folder with such names.
constexpr int kTempAttempts = 10000;

class TempWriter {
 public:
  TempWriter(const std::string& path, const AtomicWriteOptions& options)
      : path_(path), options_(options) {
    const auto slash = path.rfind('/');
    dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    baseName_ = slash == std::string::npos ? path : path.substr(slash + 1);
  }

  Error Write(std::string_view bytes) {
    UniqueFd fd;
    if (auto err = createTemp(fd)) return wrap(options_.contexts.write, err);
    Error err = fillTemp(std::move(fd), bytes);
    if (!err && ::rename(tempName_.c_str(), path_.c_str()) != 0) {
      err = wrap(options_.contexts.rename, systemError("rename " + tempName_ + " " + path_, errno));
    }
    if (err) {
      ::unlink(tempName_.c_str());
      return err;
    }
    if (auto syncErr = syncDirectory()) return wrap(options_.contexts.syncDirectory, syncErr);
    return {};
  }

 private:
  Error systemError(const std::string& call, int errnum) const {
    return SystemError(call, errnum, options_.reasons);
  }

  static Error wrap(const std::string& context, const Error& err) {
    return context.empty() ? err : Wrap(context, err);
  }

  // "<dir>/<prefix><base>." with one slash even when the folder is "/".
  std::string tempStem() const {
    return dir_ + (dir_.back() == '/' ? "" : "/") + options_.tempPrefix + baseName_ + ".";
  }

  // O_EXCL and O_NOFOLLOW: a name planted in the folder beforehand, file or
  // link, is never written through; a clash draws a new number.
  Error createTemp(UniqueFd& fd) {
    std::random_device device;
    const std::function<unsigned()> draw =
        options_.random ? options_.random : [&device] { return device(); };
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
      tempName_ = tempStem() + std::to_string(draw()) + ".tmp";
      fd.Reset(
          ::open(tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd) return {};
      const int errnum = errno;
      if (errnum != EEXIST) return systemError("open " + tempName_, errnum);
    }
    return systemError("open " + tempStem() + "*.tmp", EEXIST);
  }

  Error writeAll(int fd, std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int errnum = errno;
      if (errnum != EINTR) return systemError("write " + tempName_, errnum);
    }
    return {};
  }

  // Flushed before the rename, so that a power loss cannot leave the file's
  // name on an empty or half-written file. Closes the file on failure too.
  Error fillTemp(UniqueFd fd, std::string_view bytes) const {
    Error err = writeAll(fd.Get(), bytes);
    if (!err && ::fsync(fd.Get()) != 0) err = systemError("sync " + tempName_, errno);
    if (err) return wrap(options_.contexts.write, err);
    // fchmod, not the open's mode, so that the umask has no say.
    if (::fchmod(fd.Get(), options_.mode) != 0) {
      return wrap(options_.contexts.chmod, systemError("chmod " + tempName_, errno));
    }
    if (const Error closeErr = fd.Close()) {
      return wrap(options_.contexts.close, systemError("close " + tempName_, ErrnoOf(closeErr)));
    }
    return {};
  }

  // Makes the rename itself durable.
  Error syncDirectory() const {
    const UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return systemError("open " + dir_, errno);
    if (::fsync(fd.Get()) != 0) return systemError("sync " + dir_, errno);
    return {};
  }

  const std::string& path_;
  const AtomicWriteOptions& options_;
  std::string dir_;
  std::string baseName_;
  std::string tempName_;
};

}  // namespace

Error WriteFileAtomically(const std::string& path, std::string_view bytes,
                          const AtomicWriteOptions& options) {
  return TempWriter(path, options).Write(bytes);
}

}  // namespace base
