/*
 * Feeds activity to an ActivityAccumulator, directly or through a ScannerActivityReporter, and
 * compares the window that SnapshotAndReset returns. Taking a window also clears the counters, so
 * each check sees only what was recorded since the previous one. The table covers how events map
 * to counters; the other tests cover direct calls, the reset, and reporting from several threads
 * while windows are taken.
 */
#include "service/activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace service {
namespace {

using scanner::ActivityEvent;

struct EventsCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  // Written as source, processed, tagged, error and an optional preview flag. Tagged counts only
  // together with processed: {"idle", false, true, {}} changes nothing.
  std::vector<ActivityEvent> events;
  ActivityWindow want;
};

class ReporterTest : public ::testing::TestWithParam<EventsCase> {};

TEST_P(ReporterTest, CountsEvents) {
  ActivityAccumulator accumulator;
  ScannerActivityReporter reporter(accumulator);
  for (const auto& event : GetParam().events) reporter.ReportActivity(event);
  EXPECT_EQ(accumulator.SnapshotAndReset(), GetParam().want);
}

const base::Error kFailure = base::Error::New("fetch failed");

// Fields of activityWindow: Processed, Tagged, Errors, Reconnects, Initial,
// Startup, Idle, wouldTag.
INSTANTIATE_TEST_SUITE_P(
    Events, ReporterTest,
    ::testing::Values(
        EventsCase{"TaggedOnWakeUp", {{"idle", true, true, {}}}, {1, 1, 0, 0, 0, 0, 1}},
        EventsCase{"UntaggedFullScan", {{"initial", true, false, {}}}, {1, 0, 0, 0, 1, 0, 0}},
        EventsCase{"StartupPass", {{"startup", true, true, {}}}, {1, 1, 0, 0, 0, 1, 0}},
        EventsCase{"Issue", {{"idle", false, false, kFailure}}, {0, 0, 1, 0, 0, 0, 0}},
        EventsCase{"ErrorAndProcessedCountBoth",
                   {{"startup", true, true, kFailure}},
                   {1, 1, 1, 0, 0, 1, 0}},
        EventsCase{"NeitherChangesNothing", {{"idle", false, true, {}}}, {}},
        EventsCase{"OtherSourceOnlyInTotals",
                   {{"manual", true, true, {}}, {"", true, false, {}}},
                   {2, 1, 0, 0, 0, 0, 0}},
        EventsCase{"SourceIsCaseSensitive", {{"IDLE", true, false, {}}}, {1, 0, 0, 0, 0, 0, 0}},
        EventsCase{"PreviewCountsWhatItWouldTagApart",
                   {{"initial", true, false, {}, true}, {"initial", true, false, {}, false}},
                   {2, 0, 0, 0, 2, 0, 0, 1}},
        EventsCase{"Mixed",
                   {{"initial", true, true, {}},
                    {"initial", true, false, {}},
                    {"initial", false, false, kFailure},
                    {"idle", true, true, {}}},
                   {3, 2, 1, 0, 2, 0, 1}}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(AccumulatorTest, MailboxLoopFailuresAndReconnects) {
  ActivityAccumulator accumulator;
  accumulator.RecordError();  // the wait failed
  accumulator.RecordReconnect();
  accumulator.RecordError();  // a later search failed
  EXPECT_EQ(accumulator.SnapshotAndReset(), (ActivityWindow{0, 0, 2, 1, 0, 0, 0}));
}

TEST(AccumulatorTest, SnapshotStartsANewWindow) {
  ActivityAccumulator accumulator;
  accumulator.RecordProcessed("idle", true);
  EXPECT_EQ(accumulator.SnapshotAndReset(), (ActivityWindow{1, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(accumulator.SnapshotAndReset(), ActivityWindow{});
  accumulator.RecordReconnect();
  EXPECT_EQ(accumulator.SnapshotAndReset(), (ActivityWindow{0, 0, 0, 1, 0, 0, 0}));
}

// Events reported while windows are taken are each counted in exactly one.
TEST(AccumulatorTest, NoEventLostOrCountedTwiceAcrossWindows) {
  ActivityAccumulator accumulator;
  ScannerActivityReporter reporter(accumulator);
  constexpr int kPerThread = 20000;
  std::vector<std::thread> reporters;
  for (int t = 0; t < 2; ++t) {
    reporters.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) reporter.ReportActivity({"idle", true, i % 2 == 0, {}});
    });
  }
  // Not atomic: only the reader thread writes it, and this thread looks at it after joining the
  // reader.
  ActivityWindow total;
  std::atomic<bool> finished = false;
  std::thread reader([&] {
    while (!finished.load()) {
      const auto w = accumulator.SnapshotAndReset();
      total.processed += w.processed;
      total.tagged += w.tagged;
      total.idle += w.idle;
    }
  });
  // The order matters: once the reporters have ended no event can arrive, and once the reader has
  // ended the last snapshot below collects whatever it had not yet taken.
  for (auto& t : reporters) t.join();
  finished = true;
  reader.join();
  const auto rest = accumulator.SnapshotAndReset();
  EXPECT_EQ(total.processed + rest.processed, 2 * kPerThread);
  // Every second event is tagged, so the two threads give 2 * 10000 = 20000, which is kPerThread,
  // against 40000 processed.
  EXPECT_EQ(total.tagged + rest.tagged, kPerThread);
  EXPECT_EQ(total.idle + rest.idle, 2 * kPerThread);
}

}  // namespace
}  // namespace service
