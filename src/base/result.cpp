#include "base/result.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace base {

void ResultMisuse(const char* what) {
  // Written straight to the descriptor: the fault may lie anywhere, the
  // logger's locks included. A failed write changes nothing: the abort follows.
  for (const char* part : {"quorbit: programming fault: ", what, "\n"}) {
    if (::write(STDERR_FILENO, part, std::strlen(part)) < 0) break;
  }
  std::abort();
}

}  // namespace base
