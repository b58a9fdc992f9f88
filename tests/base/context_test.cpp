/*
 * Checks how contexts end and what happens to callbacks tied to that end. A context ends through
 * its cancel function, its deadline or the end of its parent, and Err keeps the first reason.
 * AfterFunc registers a callback and returns a guard; stopping or destroying the guard either
 * removes the callback or waits for a running one to return. Tests that need such an overlap
 * cancel on a second thread and use atomics to follow the callback's progress.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = base::WithCancel(base::Background());
  auto [child, cancelChild] = base::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = base::WithCancel(child);

  // Ending the middle context must reach the grandchild before cancelChild returns, because Done
  // is checked right after it without waiting.
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(base::Is(grandchild.Err(), base::ErrCanceled));

  auto [sibling, cancelSibling] = base::WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(sibling.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(base::Is(sibling.Err(), base::ErrCanceled));
  // Both contexts have already ended through an ancestor, so these late calls must simply do
  // nothing harmful.
  cancelSibling();
  cancelGrandchild();
}

TEST(Context, ChildOfEndedParentIsDoneAtOnce) {
  auto [parent, cancel] = base::WithCancel(base::Background());
  // The parent has to end first: no later event will reach the child, so WithCancel itself must
  // notice the ended parent.
  cancel();
  auto [child, cancelChild] = base::WithCancel(parent);
  EXPECT_TRUE(child.Done());
  cancelChild();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(base::Is(ctx.Err(), base::ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(base::Is(ctx.Err(), base::ErrDeadlineExceeded)) << "the first reason stays";
}

TEST(Context, ChildInheritsEarlierDeadline) {
  auto [parent, cancelParent] = base::WithTimeout(base::Background(), 20ms);
  // The child asks for an hour, but the parent's 20 ms come first and become the child's deadline
  // too. With its own hour in force, the 10 s wait below would run out and return false.
  auto [child, cancelChild] = base::WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(base::Is(child.Err(), base::ErrDeadlineExceeded));
  cancelChild();
  cancelParent();
}

// A wait cut short, as new mail cuts IDLE short, leaves its deadline behind,
// and the timer may be waiting for it when a later context drops it; that
// context's own deadline must still end it.
TEST(Context, DeadlineAfterAnAbandonedLongerOneStillEnds) {
  {
    auto [waited, cancelWait] = base::WithTimeout(base::Background(), 1h);
    std::this_thread::sleep_for(20ms);  // lets the timer take it up
    cancelWait();
  }
  // The timer may still be asleep until the dropped deadline an hour away. Unless this nearer one
  // wakes it, WaitFor gives up after 10 s and returns false.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(base::Is(ctx.Err(), base::ErrDeadlineExceeded));
  cancel();
}

// False from WaitFor means the time ran out first; true means the context ended.
TEST(Context, WaitForTimesOutOnLiveContext) { EXPECT_FALSE(base::Background().WaitFor(5ms)); }

TEST(AfterFunc, RunsOnceWhenContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> calls{0};
  // A second, unrelated context serves as a signal: the callback cancels it, and the test waits on
  // it below.
  auto [done, markDone] = base::WithCancel(base::Background());
  auto stop = base::AfterFunc(ctx, [&, markDone = markDone] {
    ++calls;
    markDone();
  });
  cancel();
  // The repeated cancel must not fire the callback again, so the count stays at 1.
  cancel();
  EXPECT_TRUE(done.WaitFor(10s));
  EXPECT_FALSE(stop.Stop()) << "the callback already ran";
  EXPECT_EQ(calls.load(), 1);
}

TEST(AfterFunc, StopBeforeEndPreventsCallback) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> calls{0};
  auto stop = base::AfterFunc(ctx, [&] { ++calls; });
  // Stop returns true only when it kept the callback from running, which holds here because the
  // context is still live.
  EXPECT_TRUE(stop.Stop());
  cancel();
  std::this_thread::sleep_for(20ms);  // give a wrongly scheduled callback a chance to run
  EXPECT_EQ(calls.load(), 0);
}

TEST(AfterFunc, StopWaitsForRunningCallback) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Once started is set, the callback is known to be inside its 100 ms sleep. Finding finished set
  // right after Stop then shows that Stop blocked until the callback returned.
  std::atomic<bool> started{false}, finished{false};
  auto stop = base::AfterFunc(ctx, [&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  // The callback runs on the cancelling thread, so cancelling here would return only after it had
  // finished, and Stop would never meet it running.
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(stop.Stop());
  EXPECT_TRUE(finished.load()) << "stop returned while the callback was still running";
  canceller.join();
}

// No thread is started per firing: the callback runs on the thread that ends
// the context, or within AfterFunc when it has ended already.
TEST(AfterFunc, RunsOnTheThreadThatEndsTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread::id ranOn;
  auto stop = base::AfterFunc(ctx, [&] { ranOn = std::this_thread::get_id(); });
  std::thread canceller([cancel = cancel] { cancel(); });
  // Taken before the join, because a joined std::thread reports the empty id. The join also makes
  // the plain variable ranOn readable here without a race.
  const std::thread::id cancellerID = canceller.get_id();
  canceller.join();
  EXPECT_EQ(ranOn, cancellerID);
  EXPECT_FALSE(stop.Stop());

  ranOn = {};
  auto stopLate = base::AfterFunc(ctx, [&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id()) << "an ended context runs the callback at once";
  EXPECT_FALSE(stopLate.Stop());
}

}  // namespace

namespace {

TEST(Context, CopiesOfACancelFunctionMayAllBeCalled) {
  auto [parent, cancelParent] = base::WithCancel(base::Background());
  auto [child, cancel] = base::WithCancel(parent);
  auto copy = cancel;
  // Two threads call copies of one cancel function, possibly at the same moment, and a third call
  // follows after both are joined. All act on the same child and leave the parent live.
  std::thread a([c = cancel] { c(); });
  std::thread b([c = copy] { c(); });
  a.join();
  b.join();
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancelParent();
}

TEST(AfterFunc, StopMayBeCalledAgainAndOnAMovedFromGuard) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto stop = base::AfterFunc(ctx, [] {});
  auto moved = std::move(stop);
  // The registration moved along with the guard: the first Stop removes the callback and returns
  // true, the second finds nothing left to remove.
  EXPECT_TRUE(moved.Stop());
  EXPECT_FALSE(moved.Stop());
  EXPECT_FALSE(stop.Stop())
      << "a moved-from guard holds no callback";  // NOLINT(bugprone-use-after-move)
  cancel();
}

// The guard's life is the callback's: whatever ends it, moves excepted,
// keeps a later end of the context from running the callback.
TEST(AfterFunc, GuardThatGoesStopsTheCallback) {
  using Guard = std::optional<base::AfterFuncGuard>;
  struct Case {
    const char* name;
    // Takes the optional rather than the guard, so that a case can destroy the guard in the middle
    // of the test.
    std::function<void(Guard&)> act;
    int calls;
  } cases[] = {
      {"kept", [](Guard&) {}, 1},
      {"destroyed", [](Guard& guard) { guard.reset(); }, 0},
      {"stopped", [](Guard& guard) { EXPECT_TRUE(guard->Stop()); }, 0},
      {"moved into one that is kept",
       [](Guard& guard) {
         // The optional still holds the emptied guard, and reset destroys it while the callback
         // belongs to the local one. The expected count of 1 shows that a moved-from guard takes
         // nothing down with it.
         base::AfterFuncGuard moved = std::move(*guard);
         guard.reset();
         guard.emplace(std::move(moved));
       },
       1},
      {"moved into one that is destroyed",
       [](Guard& guard) { base::AfterFuncGuard moved = std::move(*guard); }, 0},
      {"assigned another guard",
       [](Guard& guard) { *guard = base::AfterFunc(base::Background(), [] {}); }, 0},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    int calls = 0;
    Guard guard(base::AfterFunc(ctx, [&] { ++calls; }));
    c.act(guard);
    cancel();  // runs a callback still registered here, on this thread
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST(AfterFunc, GuardThatGoesWaitsForTheRunningCallback) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> started{false}, finished{false};
  // Declared outside the block so that it can be joined after the guard is gone; destroying a
  // joinable std::thread would terminate the program.
  std::thread canceller;
  {
    auto guard = base::AfterFunc(ctx, [&] {
      started = true;
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    canceller = std::thread([cancel = cancel] { cancel(); });
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(finished.load()) << "the guard went while its callback was still running";
  canceller.join();
}

}  // namespace
