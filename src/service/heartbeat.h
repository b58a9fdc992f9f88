#pragma once

#include <string>
#include <thread>

#include "base/context.h"
#include "base/ticker.h"
#include "base/time.h"
#include "log/log.h"
#include "service/activity.h"

namespace service {

// The end of a heartbeat task. Waiting (or destroying it) blocks until the
// task has ended, which it does once its context is cancelled.
class HeartbeatDone {
 public:
  explicit HeartbeatDone(std::thread task) : task_(std::move(task)) {}
  HeartbeatDone(HeartbeatDone&&) = default;
  HeartbeatDone& operator=(HeartbeatDone&&) = delete;
  ~HeartbeatDone() { Wait(); }

  void Wait() {
    if (task_.joinable()) task_.join();
  }

 private:
  std::thread task_;
};

// Starts the task that, at every tick of `tick`, logs INFO "heartbeat" with
// the accumulator's counts since the previous one and resets them; in
// `preview` mode also would_tag, the invoices found but not tagged. It ends
// when `ctx` is cancelled, without a record for the unfinished window. The
// caller owns (and stops) the ticker, whose interval is `interval`; the
// accumulator and the ticker must outlive the task.
HeartbeatDone StartHeartbeatLoop(const base::Context& ctx, logging::Logger logger,
                                 base::Nanos interval, ActivityAccumulator& accumulator,
                                 base::Ticker& tick, bool preview);

// "60m" for an hour: whole minutes as a number of minutes, anything else as a
// duration such as 1m30s.
std::string FormatHeartbeatWindow(base::Nanos interval);

}  // namespace service
