#include "service/heartbeat.h"

#include <chrono>

namespace service {

HeartbeatDone StartHeartbeatLoop(const base::Context& ctx, logging::Logger logger,
                                 base::Nanos interval, ActivityAccumulator& accumulator,
                                 base::Ticker& tick) {
  return HeartbeatDone(std::thread([ctx, logger = std::move(logger), interval, &accumulator,
                                    &tick] {
    const std::string window = FormatHeartbeatWindow(interval);
    while (tick.WaitTick(ctx)) {
      const ActivityWindow counts = accumulator.SnapshotAndReset();
      logger.Info(
          "heartbeat",
          {logging::String("window", window), logging::Int("processed", counts.Processed),
           logging::Int("tagged", counts.Tagged), logging::Int("errors", counts.Errors),
           logging::Int("reconnects", counts.Reconnects), logging::Int("initial", counts.Initial),
           logging::Int("startup", counts.Startup), logging::Int("idle", counts.Idle)});
    }
    // A stopped ticker never ticks again, but the task still ends only with
    // its context.
    ctx.Wait();
  }));
}

std::string FormatHeartbeatWindow(base::Nanos interval) {
  if (interval % std::chrono::minutes(1) == base::Nanos::zero()) {
    return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(interval).count()) + "m";
  }
  return base::FormatDuration(interval);
}

}  // namespace service
