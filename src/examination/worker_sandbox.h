#pragma once

// The limits an examination worker puts on itself before it reads any
// message. Each returns an error when the kernel refuses.

#include <cstdint>

#include "base/error.h"

namespace examination {

// No file may grow (writes to regular files fail with EFBIG instead of
// raising SIGXFSZ) and no core files are written. Opening files stays
// allowed: character-set conversion loads its modules on demand.
base::Error ForbidFileWrites();

// Caps the address space; allocations beyond it fail.
base::Error LimitAddressSpace(uint64_t bytes);

// Lets the process use at least `seconds` (at most two more) CPU seconds
// from now on; beyond them the kernel sends SIGXCPU, which ends it. For a
// process whose work runs on one thread.
base::Error AllowMoreCPUSeconds(uint32_t seconds);

// Makes socket() fail with EACCES for internet address families, for this
// process and anything it might start.
base::Error ForbidNetwork();

}  // namespace examination
