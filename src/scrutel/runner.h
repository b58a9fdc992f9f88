#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "scrutel/check.h"

namespace scrutel {

// Handle of one background task that checks once at start and then every
// Interval until its context ends. Stop and Done may be called from any task.
class Runner {
 public:
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Ends the task's context and waits for the task; a second call returns at once.
  void Stop();
  // Ends when the task has ended.
  const base::Context& Done() const { return done_; }

 private:
  Runner() = default;
  friend base::Result<std::unique_ptr<Runner>> Start(const base::Context& ctx, Options opts);

  base::CancelFunc cancel_;
  base::Context done_;
  base::CancelFunc closeDone_;
  std::mutex joinMu_;  // serialises joining between concurrent Stops
  std::thread task_;
};

// Starts the background task and returns at once; refuses an Interval <= 0.
base::Result<std::unique_ptr<Runner>> Start(const base::Context& ctx, Options opts);

// Stops a runner; nothing happens for an absent one.
void Stop(Runner* runner);

// One scheduled check: returns 0 after a success, else the count of failures
// in a row, logging each failure from the threshold on.
int RunOnce(const base::Context& ctx, int failures, Options opts);

}  // namespace scrutel
