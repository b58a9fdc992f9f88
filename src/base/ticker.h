#pragma once

#include "base/context.h"
#include "base/mutex.h"

namespace base {

// A periodic timer without a task of its own: ticks fall due every
// `interval` after construction, and a waiter that misses several sees only
// one (later ticks are not queued up).
class Ticker {
 public:
  explicit Ticker(Clock::duration interval) : interval_(interval), next_(Clock::now() + interval) {}

  // Waits for the next tick or for `ctx` to end. Returns true for a tick,
  // false when the context ended first (or the ticker was stopped).
  bool WaitTick(const Context& ctx) EXCLUDES(mu_) {
    Clock::time_point due;
    {
      base::MutexLock lock(mu_);
      if (stopped_) return false;
      due = next_;
    }
    if (ctx.WaitUntil(due)) return false;
    base::MutexLock lock(mu_);
    if (stopped_) return false;
    const auto now = Clock::now();
    while (next_ <= now) next_ += interval_;
    return true;
  }

  void Stop() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    stopped_ = true;
  }

  Clock::duration Interval() const { return interval_; }

 private:
  base::Mutex mu_;
  const Clock::duration interval_;
  Clock::time_point next_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace base
