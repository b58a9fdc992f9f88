/*
 * Checks what makes the deferred self-check run, by counting the lookups that reach a fake source.
 * The check gets its start either from StartNow or from the end of the latest-start delay, and one
 * lookup is expected even when both happen. A stop or a cancelled context that comes first leaves
 * the count at zero. The source is called by the check and read by the test, so a mutex guards its
 * counter and a condition variable reports a call.
 */
#include "cli/deferred_self_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "scrutel/records.h"

namespace {

using namespace std::chrono_literals;

// Counts lookups, that is checks that ran.
class CountingSource : public scrutel::Source {
 public:
  base::Result<std::vector<scrutel::Finding>> Lookup(
      const base::Context& /*ctx*/, const std::vector<scrutel::Module>& /*modules*/) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++calls_;
    }
    called_.notify_all();
    return std::vector<scrutel::Finding>{};
  }
  bool WaitForCall() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate also accepts a call made before the wait began. Without the 10 s limit a check
    // that never runs would hang the test.
    return called_.wait_for(lock, 10s, [&] { return calls_ > 0; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable called_;
  int calls_ = 0;
};

scrutel::Options optionsWith(const std::shared_ptr<CountingSource>& source) {
  scrutel::Options options;
  options.interval = std::chrono::hours(24);
  options.source = source;
  options.criticalAction = scrutel::kCriticalActionLog;
  return options;
}

TEST(DeferredSelfCheck, StartsWhenToldOrAtTheLatestStart) {
  struct Case {
    const char* name;
    // One hour outlasts the test, so in that case only StartNow can cause the lookup; 20 ms run
    // out by themselves.
    base::Clock::duration latestStart;
    bool startNow;
  };
  const Case cases[] = {
      {"the startup scans end first", std::chrono::hours(1), true},
      {"no mailbox gets ready", 20ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<CountingSource>();
    cli::DeferredSelfCheck check(base::Background(), optionsWith(source), logging::Logger(),
                                 c.latestStart);
    if (c.startNow) {
      EXPECT_EQ(source->Calls(), 0) << "the check ran before the scans ended";
      check.StartNow();
    }
    EXPECT_TRUE(source->WaitForCall());
    check.StartNow();  // a second start changes nothing
    check.Stop();
    EXPECT_EQ(source->Calls(), 1);
  }
}

TEST(DeferredSelfCheck, NeverStartsOnceStoppedOrWhenTheServiceEnds) {
  {
    auto source = std::make_shared<CountingSource>();
    cli::DeferredSelfCheck check(base::Background(), optionsWith(source), logging::Logger(),
                                 std::chrono::hours(1));
    check.Stop();  // returns without waiting for the latest start
    check.StartNow();
    EXPECT_EQ(source->Calls(), 0);
  }
  {
    auto source = std::make_shared<CountingSource>();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cli::DeferredSelfCheck check(ctx, optionsWith(source), logging::Logger(),
                                 std::chrono::hours(1));
    // The context ends before StartNow, so here the cancellation, not Stop, must prevent the
    // lookup.
    cancel();
    check.StartNow();
    check.Stop();
    EXPECT_EQ(source->Calls(), 0);
  }
}

}  // namespace
