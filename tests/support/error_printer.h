#pragma once

#include <ostream>

#include "base/error.h"

namespace base {

// Lets gtest messages and failure output show an error's text.
inline std::ostream& operator<<(std::ostream& out, const Error& err) {
  return out << (err ? err.Message() : std::string("<no error>"));
}

}  // namespace base
