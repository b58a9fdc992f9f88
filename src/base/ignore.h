#pragma once

#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace base {

// Drops an error on purpose. Error and Result are [[nodiscard]], so a call
// whose failure does not matter at that place says so here, with `why`
// naming the reason for the reader. Nothing happens at run time.
inline void Ignore(const Error& err, std::string_view why) {
  static_cast<void>(err);
  static_cast<void>(why);
}

// The same for a Result whose value and error are both not needed.
template <typename T>
void Ignore(const Result<T>& res, std::string_view why) {
  static_cast<void>(res);
  static_cast<void>(why);
}

}  // namespace base
