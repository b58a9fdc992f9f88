/*
 * Checks the periodic status record: how its window is written, which counters it carries, and
 * when the task behind it ends. The test records activity in an accumulator, and the loop started
 * by StartHeartbeatLoop turns that into a log record on a tick, which a capturing handler keeps
 * for inspection. Accumulator and handler are shared with the running loop, so its end is awaited
 * after the cancel before final contents are judged.
 */
#include "service/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capturing_handler.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturingHandler;

TEST(FormatHeartbeatWindowTest, WholeMinutesOrDuration) {
  // A whole number of minutes is written in minutes alone, so 2h gives 120m and zero gives 0m.
  // Other values take the duration form, where 1h plus 30s keeps its zero minutes and a single
  // extra nanosecond is not rounded away.
  const std::vector<std::pair<base::Nanos, std::string>> cases = {
      {1h, "60m"},    {2h, "120m"},          {5min, "5m"},     {0s, "0m"},
      {90s, "1m30s"}, {1h + 30s, "1h0m30s"}, {150ms, "150ms"}, {1min + 1ns, "1m0.000000001s"},
  };
  for (const auto& [interval, want] : cases) {
    EXPECT_EQ(FormatHeartbeatWindow(interval), want) << interval.count() << "ns";
  }
}

// Keeps the order, so one comparison covers keys, values and sequence. The kind of a value is lost
// here: the number 3 and the string 3 look alike.
std::vector<std::pair<std::string, std::string>> attrTexts(
    const std::vector<logging::Attr>& attrs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : attrs) out.emplace_back(a.key, a.value.Text());
  return out;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  // Has to be declared before logger_, whose initializer uses it.
  std::shared_ptr<CapturingHandler> handler_ = std::make_shared<CapturingHandler>();
  logging::Logger logger_ = logging::Logger(handler_).With({logging::String("mailbox", "INBOX")});
  ActivityAccumulator accumulator_;
};

// Preview mode tags nothing: what it found is counted apart, and its
// tagged count stays 0.
TEST_F(HeartbeatTest, EachTickLogsTheWindowAndStartsANewOne) {
  using Texts = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    bool preview;
    Texts first, second;  // beyond window and processed
  } cases[] = {
      {false,
       {{"tagged", "1"},
        {"errors", "1"},
        {"reconnects", "1"},
        {"initial", "1"},
        {"startup", "1"},
        {"idle", "1"}},
       {{"tagged", "0"},
        {"errors", "0"},
        {"reconnects", "0"},
        {"initial", "0"},
        {"startup", "0"},
        {"idle", "0"}}},
      {true,
       {{"tagged", "0"},
        {"errors", "1"},
        {"reconnects", "1"},
        {"initial", "1"},
        {"startup", "1"},
        {"idle", "1"},
        {"would_tag", "1"}},
       {{"tagged", "0"},
        {"errors", "0"},
        {"reconnects", "0"},
        {"initial", "0"},
        {"startup", "0"},
        {"idle", "0"},
        {"would_tag", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preview ? "preview" : "apply");
    // The logger is rebuilt because the old one writes to the old handler. The accumulator is
    // carried over, and starts the second case at zero because heartbeats of the first emptied it.
    handler_ = std::make_shared<CapturingHandler>();
    logger_ = logging::Logger(handler_).With({logging::String("mailbox", "INBOX")});
    // Three sources, one message each, give processed 3. The idle message alone is marked: as
    // tagged in apply mode, as would_tag in preview mode.
    accumulator_.RecordProcessed("idle", !c.preview, c.preview);
    accumulator_.RecordProcessed("initial", false);
    accumulator_.RecordProcessed("startup", false);
    accumulator_.RecordError();
    accumulator_.RecordReconnect();

    constexpr auto kInterval = 20ms;
    base::Ticker ticker(kInterval);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto done = StartHeartbeatLoop(ctx, logger_, kInterval, accumulator_, ticker, c.preview);
    // The first record holds the activity from above, the second shows the counters back at zero.
    // More may arrive before the cancel takes effect, hence the lower bound on the size.
    ASSERT_TRUE(handler_->WaitForRecords(2, 30s));
    cancel();
    done.Wait();
    ticker.Stop();

    const auto records = handler_->Records();
    ASSERT_GE(records.size(), 2u);
    for (const auto& captured : records) {
      EXPECT_EQ(captured.record.level, logging::kInfo);
      EXPECT_EQ(captured.record.message, "heartbeat");
      EXPECT_EQ(attrTexts(captured.preset), (Texts{{"mailbox", "INBOX"}}));
      for (const auto& a : captured.record.attrs) {
        // The text comparison below cannot tell a number from a string, so the kind is checked
        // here.
        if (a.key != "window") {
          EXPECT_EQ(a.value.GetKind(), logging::Value::Kind::kInt64) << a.key;
        }
      }
    }
    Texts first{{"window", "20ms"}, {"processed", "3"}};
    first.insert(first.end(), c.first.begin(), c.first.end());
    Texts second{{"window", "20ms"}, {"processed", "0"}};
    second.insert(second.end(), c.second.begin(), c.second.end());
    EXPECT_EQ(attrTexts(records[0].record.attrs), first);
    EXPECT_EQ(attrTexts(records[1].record.attrs), second);
  }
}

TEST_F(HeartbeatTest, CancellationEndsTheTaskWithoutARecord) {
  accumulator_.RecordProcessed("idle", true);
  base::Ticker ticker(1h);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = StartHeartbeatLoop(ctx, logger_, 1h, accumulator_, ticker, false);
  cancel();
  done.Wait();  // returns long before the hour is up
  ticker.Stop();

  EXPECT_TRUE(handler_->Records().empty());
  // The unreported window stays in the accumulator.
  EXPECT_EQ(accumulator_.SnapshotAndReset().processed, 1);
}

TEST_F(HeartbeatTest, NoRecordAfterTheTaskHasEnded) {
  base::Ticker ticker(5ms);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = StartHeartbeatLoop(ctx, logger_, 5ms, accumulator_, ticker, false);
  ASSERT_TRUE(handler_->WaitForRecords(1, 30s));
  cancel();
  done.Wait();
  // Counted after the wait, so records written between the first one and the end of the task are
  // included.
  const size_t seen = handler_->Records().size();
  // Several intervals later nothing more has arrived.
  EXPECT_FALSE(handler_->WaitForRecords(seen + 1, 50ms));
  // Stopped only now: the ticker has to run on through the 50ms, about ten intervals, for the
  // silence to show that the task is gone.
  ticker.Stop();
}

TEST_F(HeartbeatTest, StoppedTickerKeepsTheTaskUntilCancelled) {
  base::Ticker ticker(5ms);
  ticker.Stop();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> ended = false;
  std::thread waiter([&] {
    StartHeartbeatLoop(ctx, logger_, 5ms, accumulator_, ticker, false).Wait();
    ended = true;
  });
  // Serves as a pause of six intervals; false means the context was not cancelled meanwhile.
  EXPECT_FALSE(ctx.WaitFor(30ms));
  // EXPECT rather than ASSERT, since leaving before the join would destroy a joinable std::thread
  // and terminate the program.
  EXPECT_FALSE(ended.load());
  cancel();
  waiter.join();
  EXPECT_TRUE(handler_->Records().empty());
}

}  // namespace
}  // namespace service
