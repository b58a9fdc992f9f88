#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace benchsupport {

// Figures of a running process from /proc: CPU time (user and system) in
// milliseconds, and the resident set in KiB (-1 when unreadable).
double CPUMilliseconds(pid_t pid);
long ResidentKiB(pid_t pid);

// One "Name: value" line of /proc/<pid>/status as a number (the KiB of the
// memory figures such as RssAnon, the count of Threads); -1 when absent.
long StatusValue(pid_t pid, std::string_view name);
// The resident KiB of the main heap (the [heap] mapping the C library's
// allocator grows with brk); -1 when the process has none.
long HeapResidentKiB(pid_t pid);
// The processes `pid` has started and that still run; empty when unreadable.
std::vector<pid_t> ChildPids(pid_t pid);
// How many file descriptors the process has open; -1 when unreadable.
long OpenDescriptors(pid_t pid);

}  // namespace benchsupport
