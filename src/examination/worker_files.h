#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace examination {

// Moves `fd` above the descriptor numbers a worker is given, so that handing
// those over cannot overwrite it; the result is close-on-exec. Empty on
// failure (`fd` is then closed, errno tells why).
base::UniqueFd MoveAboveWorkerDescriptors(base::UniqueFd fd);

// A memory file of `bytes` to share with a worker, above the worker's
// descriptor numbers; errors name `what`.
base::Result<base::UniqueFd> CreateSharedMemoryFile(const char* name, size_t bytes,
                                                    std::string_view what);

}  // namespace examination
