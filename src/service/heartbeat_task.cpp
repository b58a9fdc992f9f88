#include "service/heartbeat_task.h"

namespace service {

namespace {

// The task's context: ended by the caller's, or by the returned cancel.
base::Context taskContext(const base::Context& ctx, base::CancelFunc& cancel) {
  auto [taskCtx, stop] = base::WithCancel(ctx);
  cancel = stop;
  return taskCtx;
}

}  // namespace

HeartbeatTask::HeartbeatTask(const base::Context& ctx, const logging::Logger& logger,
                             ActivityAccumulator& accumulator, bool preview)
    : ticker_(kInterval),
      task_(StartHeartbeatLoop(taskContext(ctx, stopTask_), logger, kInterval, accumulator, ticker_,
                               preview)) {}

void HeartbeatTask::Stop() {
  stopTask_();
  task_.Wait();
  ticker_.Stop();
}

}  // namespace service
