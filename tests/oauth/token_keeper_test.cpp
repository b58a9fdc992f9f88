// The one access token of the process: when it is renewed, and that
// callers at the same time cause one request. The clock is the test's.
#include "oauth/token_keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "capturing_handler.h"
#include "error_printer.h"

namespace oauth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Grants "at-1", "at-2", … of a set lifetime; can fail, and can hold each
// request until the test lets it go.
class FakeSource : public TokenSource {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    int fetches = 0;
    int started = 0;
    bool hold = false;
    base::Error failure;
    base::Clock::duration lifetime = 1h;
  };

  explicit FakeSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  base::Result<Grant> Fetch(const base::Context& ctx) override {
    std::unique_lock<std::mutex> lock(shared_->mu);
    ++shared_->started;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return !shared_->hold; });
    ++shared_->fetches;
    if (ctx.Done()) return ctx.Err();
    if (shared_->failure) return shared_->failure;
    Grant grant;
    grant.accessToken = "at-" + std::to_string(shared_->fetches);
    grant.expiresIn = shared_->lifetime;
    return grant;
  }
  std::string Kind() const override { return "client credentials"; }
  std::string TokenURL() const override { return "https://127.0.0.1/token"; }

 private:
  std::shared_ptr<Shared> shared_;
};

class TokenKeeperTest : public ::testing::Test {
 protected:
  std::unique_ptr<TokenKeeper> newKeeper() {
    return std::make_unique<TokenKeeper>(std::make_unique<FakeSource>(source_),
                                         logging::Logger(log_), [this] { return readClock(); });
  }
  // The keeper reads the clock under its lock before it decides to fetch or
  // to wait for the fetch under way, so a caller that has read it is bound
  // to that fetch.
  base::Clock::time_point readClock() {
    {
      std::lock_guard<std::mutex> lock(readersMu_);
      readers_.insert(std::this_thread::get_id());
    }
    readersChanged_.notify_all();
    return now_.load();
  }
  void waitForReaders(size_t count) {
    std::unique_lock<std::mutex> lock(readersMu_);
    readersChanged_.wait(lock, [&] { return readers_.size() >= count; });
  }
  std::string token(TokenKeeper& keeper) {
    auto got = keeper.Token(base::Background());
    return got.Ok() ? *got : "error: " + got.Err().Message();
  }
  int fetches() {
    std::lock_guard<std::mutex> lock(source_->mu);
    return source_->fetches;
  }
  void setHold(bool hold) {
    {
      std::lock_guard<std::mutex> lock(source_->mu);
      source_->hold = hold;
    }
    source_->changed.notify_all();
  }
  void waitForStarted(int count) {
    std::unique_lock<std::mutex> lock(source_->mu);
    source_->changed.wait(lock, [&] { return source_->started >= count; });
  }

  const base::Clock::time_point start_ = base::Clock::time_point() + 1000h;
  std::atomic<base::Clock::time_point> now_{start_};
  std::mutex readersMu_;
  std::condition_variable readersChanged_;
  std::set<std::thread::id> readers_;
  std::shared_ptr<FakeSource::Shared> source_ = std::make_shared<FakeSource::Shared>();
  std::shared_ptr<testsupport::CapturingHandler> log_ =
      std::make_shared<testsupport::CapturingHandler>();
};

// Renewed once less than a fifth of the lifetime or five minutes is left,
// whichever is less.
TEST_F(TokenKeeperTest, RenewsAheadOfTheEnd) {
  struct Case {
    base::Clock::duration lifetime;
    base::Clock::duration lastKept;  // the kept token is still given here
    base::Clock::duration renewed;   // and a new one fetched here
  };
  const Case cases[] = {
      {1h, 55min - 1s, 55min},
      {10min, 8min - 1s, 8min},
      {30s, 24s - 1ms, 24s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lifetime.count()));
    source_->fetches = 0;
    source_->lifetime = c.lifetime;
    now_ = start_;
    auto keeper = newKeeper();
    EXPECT_EQ(keeper->ExpiresAt(), std::nullopt);
    EXPECT_EQ(token(*keeper), "at-1");
    EXPECT_EQ(keeper->ExpiresAt(), start_ + c.lifetime);
    now_ = start_ + c.lastKept;
    EXPECT_EQ(token(*keeper), "at-1");
    now_ = start_ + c.renewed;
    EXPECT_EQ(token(*keeper), "at-2");
    EXPECT_EQ(fetches(), 2);
  }
}

TEST_F(TokenKeeperTest, EachRenewalIsLoggedWithoutTheToken) {
  auto keeper = newKeeper();
  EXPECT_EQ(token(*keeper), "at-1");
  const auto records = log_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].record.level, logging::kInfo);
  EXPECT_EQ(records[0].record.message, "oauth2 token renewed");
  std::string attrs;
  for (const auto& a : records[0].record.attrs) attrs += a.key + "=" + a.value.Text() + " ";
  EXPECT_EQ(attrs, "kind=client credentials expires_in=3600 ");
}

TEST_F(TokenKeeperTest, RefusedTokenIsReplacedOnce) {
  auto keeper = newKeeper();
  EXPECT_EQ(token(*keeper), "at-1");
  keeper->Refused("at-1");
  EXPECT_EQ(token(*keeper), "at-2");
  // A second session reports the same old token: the new one stays.
  keeper->Refused("at-1");
  EXPECT_EQ(token(*keeper), "at-2");
  EXPECT_EQ(fetches(), 2);
}

TEST_F(TokenKeeperTest, FailedRenewalGivesTheKeptTokenWhileItLasts) {
  auto keeper = newKeeper();
  EXPECT_EQ(token(*keeper), "at-1");
  source_->failure = base::Error::New("token endpoint down");
  now_ = start_ + 56min;
  EXPECT_EQ(token(*keeper), "at-1");
  EXPECT_EQ(log_->Records().back().record.level, logging::kWarn);
  now_ = start_ + 1h;
  EXPECT_EQ(token(*keeper), "error: get oauth2 token by client credentials: token endpoint down");
  // A refused token is never given again, whatever time it has left.
  source_->failure = base::Error();
  EXPECT_EQ(token(*keeper), "at-4");
  keeper->Refused("at-4");
  source_->failure = base::Error::New("token endpoint down");
  EXPECT_THAT(token(*keeper), HasSubstr("error: "));
}

TEST_F(TokenKeeperTest, CallersAtTheSameTimeShareOneFetch) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "granting");
    source_->fetches = 0;
    source_->started = 0;
    source_->failure = fails ? base::Error::New("token endpoint down") : base::Error();
    auto keeper = newKeeper();
    setHold(true);
    constexpr int kCallers = 6;
    {
      std::lock_guard<std::mutex> lock(readersMu_);
      readers_.clear();
    }
    std::vector<std::string> got(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] { got[i] = token(*keeper); });
    }
    waitForStarted(1);
    waitForReaders(kCallers);
    setHold(false);
    for (auto& t : callers) t.join();
    EXPECT_EQ(fetches(), 1);
    for (const auto& g : got) {
      EXPECT_EQ(
          g, fails ? "error: get oauth2 token by client credentials: token endpoint down" : "at-1");
    }
  }
}

// A caller waiting for another's fetch gives up with its own context.
TEST_F(TokenKeeperTest, WaiterEndsWithItsContext) {
  auto keeper = newKeeper();
  setHold(true);
  std::string fetcherGot;
  std::thread fetcher([&] { fetcherGot = token(*keeper); });
  waitForStarted(1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([cancelFn = cancel] { cancelFn(); });
  auto waited = keeper->Token(ctx);
  canceller.join();
  ASSERT_FALSE(waited.Ok());
  EXPECT_TRUE(base::Is(waited.Err(), base::ErrCanceled)) << waited.Err();
  setHold(false);
  fetcher.join();
  EXPECT_EQ(fetcherGot, "at-1");
  EXPECT_EQ(fetches(), 1);
}

}  // namespace
}  // namespace oauth
