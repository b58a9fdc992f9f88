#pragma once

// The examination worker's side: the scanner starts the worker executable
// with a socket on kWorkerSocket, the message ring on kWorkerRing and its
// progress page on kWorkerProgress.

namespace examination {

inline constexpr int kWorkerSocket = 3;
// The shared message ring, read-only, when the scanner has one.
inline constexpr int kWorkerRing = 4;
// The page in which the worker counts the requests it has begun, when the
// scanner gives one; only then may the worker hold answers back.
inline constexpr int kWorkerProgress = 5;
// The exit status of a worker whose allocation failed at the memory limit.
inline constexpr int kExitOutOfMemory = 86;

// Serves examination requests on kWorkerSocket until the scanner closes it;
// returns the exit status.
int RunExaminationWorker();

}  // namespace examination
