#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"
#include "base/unique_handle.h"

namespace examination {

// A page shared with one examination worker, in which the worker counts the
// requests it has begun to examine. A worker may hold finished answers back
// to send several at once; when it dies, the count still tells which
// message it was on.
class WorkerProgress {
 public:
  static base::Result<std::unique_ptr<WorkerProgress>> Create();
  WorkerProgress(const WorkerProgress&) = delete;
  WorkerProgress& operator=(const WorkerProgress&) = delete;

  // The memory file for the worker to map for writing.
  int Fd() const { return fd_.Get(); }
  // How many requests the worker has begun, as it last wrote.
  uint64_t Begun() const { return __atomic_load_n(count_.get(), __ATOMIC_RELAXED); }

 private:
  WorkerProgress(base::UniqueFd fd, uint64_t* count) : fd_(std::move(fd)), count_(count) {}
  base::UniqueFd fd_;
  static void unmap(uint64_t* count);
  base::UniqueHandle<uint64_t, unmap> count_;
};

// The worker's side: the count mapped from kWorkerProgress, or null when the
// scanner gave none.
uint64_t* MapWorkerProgress();

}  // namespace examination
