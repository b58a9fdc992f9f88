/*
 * Runs a thread that turns the accumulated counts into one log record per tick. Each tick takes
 * and clears the counts in one step, then logs them with a window label made once at the start.
 * The interval serves only for that label; the ticker sets the actual pace.
 */
#include "service/heartbeat.h"

#include <chrono>

namespace service {

HeartbeatDone StartHeartbeatLoop(const base::Context& ctx, logging::Logger logger,
                                 base::Nanos interval, ActivityAccumulator& accumulator,
                                 base::Ticker& tick, bool preview) {
  // The thread has its own copies of the context and logger but only references to the accumulator
  // and ticker.
  return HeartbeatDone(
      std::thread([ctx, logger = std::move(logger), interval, &accumulator, &tick, preview] {
        const std::string window = FormatHeartbeatWindow(interval);
        while (tick.WaitTick(ctx)) {
          // Taken before logging, so events that arrive while the record is written fall into the
          // next window.
          const ActivityWindow counts = accumulator.SnapshotAndReset();
          std::vector<logging::Attr> attrs{logging::String("window", window),
                                           logging::Int("processed", counts.processed),
                                           logging::Int("tagged", counts.tagged),
                                           logging::Int("errors", counts.errors),
                                           logging::Int("reconnects", counts.reconnects),
                                           logging::Int("initial", counts.initial),
                                           logging::Int("startup", counts.startup),
                                           logging::Int("idle", counts.idle)};
          // Preview mode tags nothing: what it found is counted apart.
          if (preview) attrs.push_back(logging::Int("would_tag", counts.wouldTag));
          logger.Info("heartbeat", std::move(attrs));
        }
        // A stopped ticker never ticks again, but the task still ends only with
        // its context.
        ctx.Wait();
      }));
}

std::string FormatHeartbeatWindow(base::Nanos interval) {
  // 90 minutes leave no remainder and give "90m"; 90 seconds leave 30 seconds and go to
  // FormatDuration. Zero gives "0m".
  if (interval % std::chrono::minutes(1) == base::Nanos::zero()) {
    return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(interval).count()) + "m";
  }
  return base::FormatDuration(interval);
}

}  // namespace service
