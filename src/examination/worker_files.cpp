/*
 * Creates the memory files shared with a worker, keeping their descriptors clear of the low
 * numbers the worker is given.
 */
#include "examination/worker_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"

namespace examination {

namespace {

// Must stay above 5, the highest number worker_process.h assigns (kWorkerProgress).
constexpr int kLowestDescriptor = 16;

}  // namespace

base::UniqueFd MoveAboveWorkerDescriptors(base::UniqueFd fd) {
  if (!fd || fd.Get() >= kLowestDescriptor) return fd;
  // Picks the lowest free number from 16 up: 5 becomes 16, or 17 if 16 is taken.
  return base::UniqueFd(fcntl(fd.Get(), F_DUPFD_CLOEXEC, kLowestDescriptor));
}

base::Result<base::UniqueFd> CreateSharedMemoryFile(const char* name, size_t bytes,
                                                    std::string_view what) {
  base::UniqueFd fd = MoveAboveWorkerDescriptors(base::UniqueFd(memfd_create(name, MFD_CLOEXEC)));
  // Covers a failed memfd_create too, as an empty descriptor passes through the move unchanged.
  if (!fd) {
    const int err = errno;  // before formatting, which may change it
    return base::SystemError(fmt::format("create {}", what), err);
  }
  if (ftruncate(fd.Get(), static_cast<off_t>(bytes)) != 0) {
    const int err = errno;  // before formatting, which may change it
    return base::SystemError(fmt::format("size {}", what), err);
  }
  return fd;
}

}  // namespace examination
