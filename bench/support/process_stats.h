#pragma once

#include <sys/types.h>

namespace benchsupport {

// Figures of a running process from /proc: CPU time (user and system) in
// milliseconds, and the resident set in KiB (-1 when unreadable).
double CPUMilliseconds(pid_t pid);
long ResidentKiB(pid_t pid);

}  // namespace benchsupport
