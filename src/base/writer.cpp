/*
 * Sends bytes to a descriptor with write(2) until all are taken, and provides one shared writer
 * for each standard stream.
 */
#include "base/writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"

namespace base {

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write");
    }
    // After 4 of 10 bytes, the loop continues with the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Writer& Stdout() {
  static FdWriter writer(STDOUT_FILENO);
  return writer;
}

Writer& Stderr() {
  static FdWriter writer(STDERR_FILENO);
  return writer;
}

}  // namespace base
