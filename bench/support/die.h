#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace benchsupport {

// A benchmark that cannot measure stops with status 2, apart from a missed
// target (status 1).
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(2);
}

}  // namespace benchsupport
