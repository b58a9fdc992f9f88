#include "examination/worker_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace examination {

namespace {

constexpr int kLowestDescriptor = 16;

}  // namespace

int MoveAboveWorkerDescriptors(int fd) {
  if (fd < 0 || fd >= kLowestDescriptor) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kLowestDescriptor);
  close(fd);
  return moved;
}

base::Result<int> CreateSharedMemoryFile(const char* name, size_t bytes, std::string_view what) {
  const int fd = MoveAboveWorkerDescriptors(memfd_create(name, MFD_CLOEXEC));
  if (fd < 0) return SystemError(fmt::format("create {}", what));
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    auto err = SystemError(fmt::format("size {}", what));
    close(fd);
    return err;
  }
  return fd;
}

base::Error SystemError(std::string_view what) {
  return base::Errorf("{}: {}", what, std::generic_category().message(errno));
}

}  // namespace examination
