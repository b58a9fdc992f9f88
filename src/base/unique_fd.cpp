/*
 * Each operation swaps the descriptor out of the member before acting on it, so it is never held
 * by two owners at once.
 */
#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/system_error.h"

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() { return std::exchange(fd_, -1); }

void UniqueFd::Reset(int fd) {
  const int old = std::exchange(fd_, fd);
  // Resetting to the descriptor already held leaves it open.
  if (old >= 0 && old != fd) ::close(old);
}

Error UniqueFd::Close() {
  const int fd = Release();
  if (fd < 0) return {};
  if (::close(fd) != 0 && errno != EINTR) return SystemError("close");
  return {};
}

}  // namespace base
