#include "scrutel/runner.h"

#include "base/ticker.h"

namespace scrutel {

namespace {

constexpr int kDefaultErrorLogThreshold = 3;

void runLoop(const base::Context& ctx, const Options& opts) {
  int failures = RunOnce(ctx, 0, opts);
  // Ticks fall due Interval after the end of the first check; a tick missed
  // while a check runs is taken when it ends, further ones are dropped.
  base::Ticker ticker(opts.interval);
  while (ticker.WaitTick(ctx)) failures = RunOnce(ctx, failures, opts);
  ticker.Stop();
}

}  // namespace

int RunOnce(const base::Context& ctx, int failures, Options opts) {
  NormalizeOptions(opts);
  auto report = CheckOnce(ctx, opts);
  if (report) return 0;
  const int count = failures + 1;
  const int threshold = opts.consecutiveErrorLogThreshold > 0 ? opts.consecutiveErrorLogThreshold
                                                              : kDefaultErrorLogThreshold;
  if (opts.logger && count >= threshold) {
    opts.logger->Printf("scrutel: check failed ({} consecutive): {}", count, report.Err());
  }
  return count;
}

base::Result<std::unique_ptr<Runner>> Start(const base::Context& ctx, Options opts) {
  if (opts.interval <= base::Clock::duration::zero()) {
    return base::Error::New("scrutel: interval must be > 0");
  }
  // Once here, so one default source and its in-memory cache serve every check.
  NormalizeOptions(opts);
  std::unique_ptr<Runner> runner(new Runner());
  auto [taskCtx, cancel] = base::WithCancel(ctx);
  auto [done, closeDone] = base::WithCancel(base::Background());
  runner->cancel_ = cancel;
  runner->done_ = done;
  runner->closeDone_ = closeDone;
  runner->task_ = std::thread([taskCtx = taskCtx, closeDone = closeDone, opts = std::move(opts)] {
    runLoop(taskCtx, opts);
    closeDone();
  });
  return runner;
}

void Runner::Stop() {
  cancel_();
  done_.Wait();
  std::lock_guard<std::mutex> lock(joinMu_);
  if (task_.joinable()) task_.join();
}

Runner::~Runner() { Stop(); }

void Stop(Runner* runner) {
  if (runner != nullptr) runner->Stop();
}

}  // namespace scrutel
