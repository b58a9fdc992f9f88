#pragma once

#include <mutex>

#include "base/context.h"

namespace base {

// A periodic timer without a task of its own: ticks fall due every
// `interval` after construction, and a waiter that misses several sees only
// one (later ticks are not queued up).
class Ticker {
 public:
  explicit Ticker(Clock::duration interval) : interval_(interval), next_(Clock::now() + interval) {}

  // Waits for the next tick or for `ctx` to end. Returns true for a tick,
  // false when the context ended first (or the ticker was stopped).
  bool WaitTick(const Context& ctx) {
    Clock::time_point due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return false;
      due = next_;
    }
    if (ctx.WaitUntil(due)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    const auto now = Clock::now();
    while (next_ <= now) next_ += interval_;
    return true;
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }

  Clock::duration Interval() const { return interval_; }

 private:
  std::mutex mu_;
  Clock::duration interval_;
  Clock::time_point next_;
  bool stopped_ = false;
};

}  // namespace base
