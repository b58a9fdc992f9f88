/*
 * Runs the vulnerability check against a scripted source, a logger that captures its lines and an
 * exit function that only records, so a critical finding does not end the test process. The tests
 * build up in layers: a single check, the filling in of default options, one run that takes the
 * number of earlier failures and returns the new one, and the runner that repeats such runs in the
 * background. The runner tests share the source with that background work, so they wait until a
 * lookup has begun, then stop the runner or wait for its end before they read the log or the exit
 * counter.
 */
#include "scrutel/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>

#include "scrutel/modules.h"
#include "scrutel/runner.h"
#include "scrutel/source_http.h"
#include "test_logger.h"

namespace scrutel {
namespace {

using namespace std::chrono_literals;
using testing::CapturingLogger;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One shared value, so that base::Is can recognise this very error beneath the text that CheckOnce
// wraps around it.
const base::Error ErrBoom = base::Error::New("boom");

// A Source that answers from a script: each Lookup takes the next answer,
// the last one repeats. It can also block until the lookup's context ends.
class FakeSource : public Source {
 public:
  using Answer = base::Result<std::vector<Finding>>;

  // The script needs at least one answer unless the source is set to block, because Lookup reads
  // the front of the queue without checking for an empty one.
  explicit FakeSource(std::vector<Answer> script) : script_(script.begin(), script.end()) {}

  // Records the call first and answers afterwards. The lock is released in between, so a test can
  // still query the source while a lookup is blocked.
  base::Result<std::vector<Finding>> Lookup(const base::Context& ctx,
                                            const std::vector<Module>& modules) override {
    bool block;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_++;
      lastModules_ = modules;
      lastDeadline_ = ctx.Deadline();
      block = blockUntilDone_;
    }
    // Wakes the waiting test before the answer is given. WaitCalls(n) therefore means that lookup
    // n has begun, not that its check has finished or logged anything.
    cv_.notify_all();
    if (block) {
      // A blocked lookup ends only with its context and returns the context's error; the script is
      // left untouched.
      ctx.Wait();
      return ctx.Err();
    }
    std::lock_guard<std::mutex> lock(mu_);
    Answer answer = script_.front();
    // The last answer stays in the queue and repeats: a script of A, B gives A, B, B and so on.
    if (script_.size() > 1) script_.pop_front();
    return answer;
  }

  // Waits until Lookup has been called at least n times.
  bool WaitCalls(int n, std::chrono::seconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before the wait as well, so calls made earlier count and a missed
    // wake-up does no harm. The result is false if the limit passes first.
    return cv_.wait_for(lock, limit, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Affects lookups that begin afterwards and is not undone, so call it before the runner starts.
  void BlockUntilDone() {
    std::lock_guard<std::mutex> lock(mu_);
    blockUntilDone_ = true;
  }
  std::vector<Module> LastModules() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastModules_;
  }
  std::optional<base::Clock::time_point> LastDeadline() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastDeadline_;
  }

 private:
  // Guards all the fields below except cv_, since the runner calls Lookup while the test reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> script_;
  int calls_ = 0;
  bool blockUntilDone_ = false;
  std::vector<Module> lastModules_;
  std::optional<base::Clock::time_point> lastDeadline_;
};

// Module and version are fixed because the expected log lines spell them out.
Finding finding(const char* id, const char* severity, const char* summary = "s") {
  Finding f;
  f.id = id;
  f.module = "zlib";
  f.version = "v1.2.13";
  f.summary = summary;
  f.severity = severity;
  return f;
}

// Counts calls of the exit function instead of ending the process.
struct ExitRecorder {
  // Shared pointers, because Func is copied into the options and each copy must reach the same
  // counters. A status of -1 means that the exit function was never called.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> status = std::make_shared<std::atomic<int>>(-1);
  std::function<void(int)> Func() {
    return [calls = calls, status = status](int s) {
      // The status is stored before the count goes up, so whoever sees the new count also sees its
      // status.
      status->store(s);
      calls->fetch_add(1);
    };
  }
};

// GoogleTest builds a new fixture object for each test, so log lines and exit counts do not carry
// over from one test to the next.
struct CheckFixture : ::testing::Test {
  std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
  ExitRecorder exits;

  Options CheckOptions(std::shared_ptr<Source> source) {
    Options opts;
    opts.source = std::move(source);
    opts.logger = logger;
    opts.exitFunc = exits.Func();
    return opts;
  }
};

using CheckOnceTest = CheckFixture;

// With the default threshold of 9.0 the word CRITICAL and the vector worth 9.8 are critical, which
// makes 2 of 4. The vector worth 8.8 and the empty severity are logged as warnings.
TEST_F(CheckOnceTest, ReportLinesAndCriticalCount) {
  auto source = std::make_shared<FakeSource>(std::vector<FakeSource::Answer>{std::vector<Finding>{
      finding("QUO-1", "CRITICAL", "Heap \"overflow\"\n"),
      finding("QUO-2", "CVSS:3.1/AV:N/AC:L/PR:L/UI:N/S:U/C:H/I:H/A:H"),  // 8.8
      finding("QUO-3", ""),
      finding("QUO-4", "CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H"),  // 9.8
  }});
  Options opts = CheckOptions(source);
  opts.criticalAction = kCriticalActionLog;
  opts.criticalThreshold = -1;  // the default 9.0 applies
  // The deadline is the start of the check plus 5 s, and the check starts between this moment and
  // the later call of now(). Comparing with both ends needs no tolerance for a slow machine.
  const auto before = base::Clock::now();
  auto report = CheckOnce(base::Background(), opts);
  ASSERT_TRUE(report.Ok()) << report.Err().Message();

  EXPECT_EQ(report->critical, 2);
  EXPECT_EQ(report->modules, RuntimeModules());
  EXPECT_EQ(source->LastModules(), RuntimeModules());
  EXPECT_FALSE(report->checkedAt.IsZero());
  // The lookup is bounded by the default source time-out of 5 s.
  ASSERT_TRUE(source->LastDeadline().has_value());
  EXPECT_GE(*source->LastDeadline(), before + 5s);
  EXPECT_LE(*source->LastDeadline(), base::Clock::now() + 5s);

  const std::string header =
      fmt::format("scrutel: checked modules={} findings=4 critical=2", RuntimeModules().size());
  // The report line comes first, then the findings in the source's order. Quotes and the newline
  // in a summary are escaped, so each finding stays on one line.
  EXPECT_THAT(logger->Lines(),
              ElementsAre(header,
                          "scrutel: critical vulnerability id=QUO-1 module=zlib version=v1.2.13 "
                          "severity=CRITICAL summary=\"Heap \\\"overflow\\\"\\n\"",
                          "scrutel: warning vulnerability id=QUO-2 module=zlib version=v1.2.13 "
                          "severity=CVSS:3.1/AV:N/AC:L/PR:L/UI:N/S:U/C:H/I:H/A:H summary=\"s\"",
                          "scrutel: warning vulnerability id=QUO-3 module=zlib version=v1.2.13 "
                          "severity= summary=\"s\"",
                          "scrutel: critical vulnerability id=QUO-4 module=zlib version=v1.2.13 "
                          "severity=CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H summary=\"s\""));
  EXPECT_EQ(exits.calls->load(), 0);
}

// HIGH is critical at a threshold of 7.0, while the case "nothing critical" below shows that it is
// not at the default.
TEST_F(CheckOnceTest, ThresholdIsInclusive) {
  auto source = std::make_shared<FakeSource>(
      std::vector<FakeSource::Answer>{std::vector<Finding>{finding("QUO-1", "HIGH")}});
  Options opts = CheckOptions(source);
  opts.criticalAction = kCriticalActionLog;
  opts.criticalThreshold = 7.0;
  auto report = CheckOnce(base::Background(), opts);
  ASSERT_TRUE(report.Ok());
  EXPECT_EQ(report->critical, 1);
  // rfind with position 0 can match only at the start of the line, so this is a prefix test.
  EXPECT_EQ(logger->Lines().at(1).rfind("scrutel: critical vulnerability id=QUO-1", 0), 0u);
}

// CheckOnce hands a failure back and does not log it; RunOnce does the logging, since it knows how
// many failures came before.
TEST_F(CheckOnceTest, LookupFailureIsWrappedAndNotLogged) {
  auto source = std::make_shared<FakeSource>(std::vector<FakeSource::Answer>{ErrBoom});
  auto report = CheckOnce(base::Background(), CheckOptions(source));
  ASSERT_FALSE(report.Ok());
  EXPECT_EQ(report.Err().Message(), "scrutel: lookup vulnerabilities: boom");
  EXPECT_TRUE(base::Is(report.Err(), ErrBoom));
  EXPECT_THAT(logger->Lines(), IsEmpty());
}

TEST_F(CheckOnceTest, CriticalPolicy) {
  struct Case {
    const char* name;
    // An int rather than the enum, so that a case can pass 2, which stands for an action the check
    // does not know.
    int action;
    std::vector<Finding> findings;
    int wantExits;
  };
  const Case cases[] = {
      {"exit on critical", kCriticalActionExit, {finding("QUO-1", "CRITICAL")}, 1},
      {"log only", kCriticalActionLog, {finding("QUO-1", "CRITICAL")}, 0},
      {"unknown action exits", 2, {finding("QUO-1", "CRITICAL")}, 1},
      {"nothing critical", kCriticalActionExit, {finding("QUO-1", "HIGH")}, 0},
      {"no findings", kCriticalActionExit, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own recorder in place of the fixture's, so its count starts at zero.
    ExitRecorder recorder;
    auto source = std::make_shared<FakeSource>(std::vector<FakeSource::Answer>{c.findings});
    Options opts = CheckOptions(source);
    opts.criticalAction = static_cast<CriticalAction>(c.action);
    opts.exitFunc = recorder.Func();
    // The recorder returns, so the check goes on and succeeds.
    auto report = CheckOnce(base::Background(), opts);
    ASSERT_TRUE(report.Ok());
    EXPECT_EQ(report->findings.size(), c.findings.size());
    EXPECT_EQ(recorder.calls->load(), c.wantExits);
    if (c.wantExits > 0) {
      EXPECT_EQ(recorder.status->load(), 1);
    }
  }
}

// The severity is a plain number here, and 9.1 is above the default threshold. The action is left
// at its default, which exits.
TEST_F(CheckOnceTest, WithoutLoggerNothingIsWrittenButPolicyApplies) {
  auto source = std::make_shared<FakeSource>(
      std::vector<FakeSource::Answer>{std::vector<Finding>{finding("QUO-1", "9.1")}});
  Options opts = CheckOptions(source);
  opts.logger = nullptr;
  ASSERT_TRUE(CheckOnce(base::Background(), opts).Ok());
  EXPECT_EQ(exits.calls->load(), 1);
  EXPECT_THAT(logger->Lines(), IsEmpty());
}

// NormalizeOptions changes the options in place and also sets the logger on a caller's HTTPSource
// if it has none. That source is shared, so the change is visible through the caller's own
// pointer.
TEST(NormalizeOptions, DefaultsAndLoggerHandOver) {
  auto logger = std::make_shared<CapturingLogger>();
  Options opts;
  opts.logger = logger;
  NormalizeOptions(opts);
  auto* created = dynamic_cast<HTTPSource*>(opts.source.get());
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->logger, logger);
  EXPECT_EQ(opts.sourceTimeout, base::Clock::duration(5s));
  EXPECT_EQ(opts.criticalThreshold, 9.0);
  EXPECT_EQ(opts.consecutiveErrorLogThreshold, 0);  // applied where it is used

  // Idempotent: the same source stays.
  const auto source = opts.source;
  NormalizeOptions(opts);
  EXPECT_EQ(opts.source, source);

  // A caller's HTTPSource without a logger receives the options' logger; one
  // with its own keeps it.
  auto bare = std::make_shared<HTTPSource>();
  auto own = std::make_shared<CapturingLogger>();
  auto configured = std::make_shared<HTTPSource>();
  configured->logger = own;
  Options withBare;
  withBare.source = bare;
  withBare.logger = logger;
  withBare.criticalThreshold = 7.5;
  NormalizeOptions(withBare);
  EXPECT_EQ(bare->logger, logger);
  EXPECT_EQ(withBare.criticalThreshold, 7.5);
  Options withConfigured;
  withConfigured.source = configured;
  withConfigured.logger = logger;
  NormalizeOptions(withConfigured);
  EXPECT_EQ(configured->logger, own);
}

using RunOnceTest = CheckFixture;

// The default threshold is 3. Failures 1 and 2 are silent, 3 and 4 are logged, the success resets
// the count to 0, and the last two failures reach only 2 and stay silent.
TEST_F(RunOnceTest, ConsecutiveFailuresAreLoggedFromThreshold) {
  auto source = std::make_shared<FakeSource>(std::vector<FakeSource::Answer>{
      ErrBoom, ErrBoom, ErrBoom, ErrBoom, std::vector<Finding>{}, ErrBoom, ErrBoom});
  Options opts = CheckOptions(source);
  std::vector<int> counts;
  int failures = 0;
  for (int i = 0; i < 7; ++i) {
    // The count is not kept in the options: the caller must pass the last result into the next
    // run, or no streak would ever build up.
    failures = RunOnce(base::Background(), failures, opts);
    counts.push_back(failures);
  }
  EXPECT_THAT(counts, ElementsAre(1, 2, 3, 4, 0, 1, 2));
  const auto lines = logger->Lines();
  ASSERT_EQ(lines.size(), 3u);  // two failure lines and the report of the success
  EXPECT_EQ(lines[0],
            "scrutel: check failed (3 consecutive): scrutel: lookup vulnerabilities: boom");
  EXPECT_EQ(lines[1],
            "scrutel: check failed (4 consecutive): scrutel: lookup vulnerabilities: boom");
  EXPECT_EQ(lines[2].rfind("scrutel: checked modules=", 0), 0u);
}

// With a threshold of 1 the very first failure is logged. The second run starts from 1 and finds
// something critical; as the exit function returns, the run counts as a success and the count goes
// back to 0.
TEST_F(RunOnceTest, CustomThresholdAndReturningExitCountsAsSuccess) {
  auto source = std::make_shared<FakeSource>(
      std::vector<FakeSource::Answer>{ErrBoom, std::vector<Finding>{finding("QUO-1", "CRITICAL")}});
  Options opts = CheckOptions(source);
  opts.consecutiveErrorLogThreshold = 1;
  EXPECT_EQ(RunOnce(base::Background(), 0, opts), 1);
  EXPECT_EQ(logger->Lines().at(0),
            "scrutel: check failed (1 consecutive): scrutel: lookup vulnerabilities: boom");
  EXPECT_EQ(RunOnce(base::Background(), 1, opts), 0);
  EXPECT_EQ(exits.calls->load(), 1);
}

using RunnerTest = CheckFixture;

// Zero and negative intervals are refused before anything runs, which the call count of 0 shows.
TEST_F(RunnerTest, RefusesNonPositiveInterval) {
  for (auto interval : {base::Clock::duration::zero(), base::Clock::duration(-1s)}) {
    auto source = std::make_shared<FakeSource>(std::vector<FakeSource::Answer>{ErrBoom});
    Options opts = CheckOptions(source);
    opts.interval = interval;
    auto runner = Start(base::Background(), opts);
    ASSERT_FALSE(runner.Ok());
    EXPECT_EQ(runner.Err().Message(), "scrutel: interval must be > 0");
    EXPECT_EQ(source->Calls(), 0);
  }
}

// At 24 h no second tick can come during the test, so the one call seen is the immediate first
// check. Done is read straight after Stop, without waiting, so Stop must return only once the
// runner has ended. Further stops and a null runner have no effect.
TEST_F(RunnerTest, FirstCheckRunsAtOnceAndStopIsIdempotent) {
  auto source =
      std::make_shared<FakeSource>(std::vector<FakeSource::Answer>{std::vector<Finding>{}});
  Options opts = CheckOptions(source);
  opts.interval = 24h;
  auto runner = Start(base::Background(), opts);
  ASSERT_TRUE(runner.Ok()) << runner.Err().Message();
  EXPECT_TRUE(source->WaitCalls(1));
  EXPECT_FALSE((*runner)->Done().Done());
  (*runner)->Stop();
  EXPECT_TRUE((*runner)->Done().Done());
  (*runner)->Stop();
  Stop(runner->get());
  Stop(nullptr);
  EXPECT_EQ(source->Calls(), 1);
}

TEST_F(RunnerTest, TicksRepeatChecksAndCountFailures) {
  auto source = std::make_shared<FakeSource>(std::vector<FakeSource::Answer>{
      ErrBoom, ErrBoom, ErrBoom, std::vector<Finding>{}, ErrBoom, ErrBoom, ErrBoom});
  Options opts = CheckOptions(source);
  opts.interval = 5ms;
  auto runner = Start(base::Background(), opts);
  ASSERT_TRUE(runner.Ok());
  // Waits for 8 calls although the script has 7 answers: a call counts when its lookup begins, so
  // only the start of the eighth shows that the seventh check has written its log line. The last
  // answer repeats, so more failure lines may follow, and the size is checked only from below.
  ASSERT_TRUE(source->WaitCalls(8));
  (*runner)->Stop();
  const auto lines = logger->Lines();
  // Failure 3 logged, the success resets, the next run of failures logs from 3 on again.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "scrutel: check failed (3 consecutive): scrutel: lookup vulnerabilities: boom");
  EXPECT_EQ(lines[1].rfind("scrutel: checked modules=", 0), 0u);
  EXPECT_EQ(lines[2],
            "scrutel: check failed (3 consecutive): scrutel: lookup vulnerabilities: boom");
}

// Stop cancels the lookup that is still blocked. The source then returns the context's error and
// never reaches ErrBoom, so the logged line ends in "context canceled".
TEST_F(RunnerTest, StopDuringCheckCountsTheFailure) {
  auto source = std::make_shared<FakeSource>(std::vector<FakeSource::Answer>{ErrBoom});
  source->BlockUntilDone();
  Options opts = CheckOptions(source);
  opts.interval = 1h;
  opts.consecutiveErrorLogThreshold = 1;
  auto runner = Start(base::Background(), opts);
  ASSERT_TRUE(runner.Ok());
  ASSERT_TRUE(source->WaitCalls(1));
  (*runner)->Stop();
  EXPECT_THAT(logger->Lines(), ElementsAre("scrutel: check failed (1 consecutive): scrutel: "
                                           "lookup vulnerabilities: context canceled"));
}

// Cancelling the caller's context ends the runner without Stop. The cancel may come while the
// first check is still at work, but the source answers regardless of its context when it does not
// block. The exit count is read only after Done, when that check is over.
TEST_F(RunnerTest, EndsWithCallersContextAndExitsFromTask) {
  auto source = std::make_shared<FakeSource>(
      std::vector<FakeSource::Answer>{std::vector<Finding>{finding("QUO-1", "CRITICAL")}});
  Options opts = CheckOptions(source);
  opts.interval = 1h;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto runner = Start(ctx, opts);
  ASSERT_TRUE(runner.Ok());
  ASSERT_TRUE(source->WaitCalls(1));
  cancel();
  EXPECT_TRUE((*runner)->Done().WaitFor(10s));
  EXPECT_EQ(exits.calls->load(), 1);
}

}  // namespace
}  // namespace scrutel
