#pragma once

#include <string>

#include "state/state.h"

namespace state {

// The file's bytes: two-space indent, names in byte order, members in field
// order, no newline at the end.
std::string Encode(const States& states);

}  // namespace state
