#pragma once

#include <functional>

namespace service {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread it starts
// afterwards, so that only the watcher receives them. Call before any thread
// is started.
void BlockShutdownSignals();
// Restores the default delivery of these signals to the calling thread.
void UnblockShutdownSignals();

// Starts the task that waits for SIGINT/SIGTERM: on the first it logs
// "shutdown signal received" and calls `onFirst`; on the second it logs
// "forced exit" and ends the process with status 1. A SIGHUP is logged at
// WARN and changes nothing: there is no reload.
void StartSignalWatcher(std::function<void()> onFirst);

}  // namespace service
