#pragma once

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "log/log.h"
#include "scrutel/check.h"
#include "scrutel/runner.h"

namespace cli {

// The service's daily vulnerability self-check, started once the startup
// scans are over, so that its first look at the installed packages does not
// compete with the first scan for the machine; at the latest `latestStart`
// after construction, so that a mailbox that cannot be reached does not keep
// it from ever running.
class DeferredSelfCheck {
 public:
  DeferredSelfCheck(const base::Context& ctx, scrutel::Options options, logging::Logger log,
                    base::Clock::duration latestStart);
  ~DeferredSelfCheck();  // Stop
  DeferredSelfCheck(const DeferredSelfCheck&) = delete;
  DeferredSelfCheck& operator=(const DeferredSelfCheck&) = delete;

  // Starts the check now, unless it has started or was stopped. Any thread.
  void StartNow();
  // Stops the check, or keeps it from starting; waits for both threads.
  void Stop() EXCLUDES(mu_);

 private:
  void start() EXCLUDES(mu_);

  const base::Context ctx_;
  base::Context wake_;  // ends when the check is to start, or never will
  base::CancelFunc wakeNow_;
  scrutel::Options options_;
  const logging::Logger log_;
  base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::unique_ptr<scrutel::Runner> runner_ GUARDED_BY(mu_);
  std::thread starter_;
};

}  // namespace cli
