#pragma once

#include <chrono>

#include "base/context.h"
#include "base/ticker.h"
#include "log/log.h"
#include "service/activity.h"
#include "service/heartbeat.h"

namespace service {

// One mailbox's heartbeat: the hourly ticker and the task that logs the
// accumulator's counts at its ticks. Runs from construction until Stop (or
// destruction); the accumulator must outlive it.
class HeartbeatTask {
 public:
  static constexpr auto kInterval = std::chrono::hours(1);

  HeartbeatTask(const base::Context& ctx, const logging::Logger& logger,
                ActivityAccumulator& accumulator, bool preview);
  ~HeartbeatTask() { Stop(); }
  HeartbeatTask(const HeartbeatTask&) = delete;
  HeartbeatTask& operator=(const HeartbeatTask&) = delete;

  // Ends the task and waits for it.
  void Stop();

 private:
  base::Ticker ticker_;
  base::CancelFunc stopTask_;
  HeartbeatDone task_;
};

}  // namespace service
