/*
 * Builds the error for a failed system call from the caller's text and the errno reason, lowering
 * only the first letter.
 */
#include "state/os_error.h"

#include <cctype>
#include <cstring>

namespace state {

base::Error OSError(std::string_view what, int errnum) {
  char buffer[256];
  std::string reason = ::strerror_r(errnum, buffer, sizeof buffer);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return base::Errorf("{}: {}", what, reason);
}

}  // namespace state
