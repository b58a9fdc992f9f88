#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace examination {

// Moves `fd` above the descriptor numbers a worker is given, so that handing
// those over cannot overwrite it; the result is close-on-exec. -1 on failure
// (`fd` is then closed).
int MoveAboveWorkerDescriptors(int fd);

// A memory file of `bytes` to share with a worker, above the worker's
// descriptor numbers; errors name `what`.
base::Result<int> CreateSharedMemoryFile(const char* name, size_t bytes, std::string_view what);

// The error of the last failed system call, after `what`.
base::Error SystemError(std::string_view what);

}  // namespace examination
