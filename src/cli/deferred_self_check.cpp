/*
 * A thread waits for wake_ to end or for latestStart to pass, then starts the runner under mu_.
 * Stop sets stopped_ under the same mutex, so a start either came first and left its runner to be
 * taken, or sees the flag and does nothing.
 */
#include "cli/deferred_self_check.h"

#include <tuple>
#include <utility>

namespace cli {

DeferredSelfCheck::DeferredSelfCheck(const base::Context& ctx, scrutel::Options options,
                                     logging::Logger log, base::Clock::duration latestStart)
    : ctx_(ctx), options_(std::move(options)), log_(std::move(log)) {
  std::tie(wake_, wakeNow_) = base::WithCancel(ctx_);
  starter_ = std::thread([this, latestStart] {
    wake_.WaitFor(latestStart);
    start();
  });
}

DeferredSelfCheck::~DeferredSelfCheck() { Stop(); }

void DeferredSelfCheck::StartNow() { wakeNow_(); }

void DeferredSelfCheck::start() {
  base::MutexLock lock(mu_);
  // The service is ending: nothing is left to check for.
  if (stopped_ || ctx_.Done()) return;
  auto started = scrutel::Start(ctx_, std::move(options_));
  if (!started) {
    log_.Warn("vulnerability checker unavailable", {logging::Err(started.Err())});
    return;
  }
  runner_ = std::move(*started);
}

void DeferredSelfCheck::Stop() {
  std::unique_ptr<scrutel::Runner> runner;
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    runner = std::move(runner_);
  }
  wakeNow_();
  // Joined outside the lock, because start() needs mu_ to finish. A second Stop finds nothing to
  // join.
  if (starter_.joinable()) starter_.join();
  scrutel::Stop(runner.get());
}

}  // namespace cli
