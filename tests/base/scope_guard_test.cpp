/*
 * Checks that OnScopeExit runs its callable once when the guard's scope ends, and not at all after
 * Dismiss.
 */
#include "base/scope_guard.h"

#include <gtest/gtest.h>

namespace {

TEST(ScopeGuard, RunsOnceAtScopeEndUnlessDismissed) {
  for (const bool dismiss : {false, true}) {
    int runs = 0;
    {
      auto guard = base::OnScopeExit([&] { ++runs; });
      if (dismiss) guard.Dismiss();
      EXPECT_EQ(runs, 0) << "ran before the scope ended";
    }
    EXPECT_EQ(runs, dismiss ? 0 : 1) << (dismiss ? "dismissed" : "armed");
  }
}

}  // namespace
