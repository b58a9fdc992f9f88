/*
 * Hands out one cached access token and renews it through a TokenSource. When several callers find
 * it due, one fetches with the mutex released while the others wait on changed_ for the outcome.
 * settle records that outcome under the lock; fresh and afterFailure decide whether the cached
 * token may still be given out.
 */
#include "oauth/token_keeper.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace oauth {

namespace {

using namespace std::chrono_literals;

// The most a token is renewed ahead of its end.
constexpr base::Clock::duration kMaxMargin = 5min;

}  // namespace

TokenKeeper::TokenKeeper(std::unique_ptr<TokenSource> source, logging::Logger logger, Now now)
    : source_(std::move(source)), logger_(std::move(logger)), now_(std::move(now)) {}

base::Result<std::string> TokenKeeper::Token(const base::Context& ctx) {
  // Wakes this caller's wait for another's fetch when its context ends.
  const auto waking = base::AfterFunc(ctx, [this] {
    // Taken so that the wake-up cannot fall between a waiter's look at ctx.Done() and its wait,
    // where it would be lost.
    base::MutexLock lock(mu_);
    changed_.NotifyAll();
  });
  return token(ctx);
}

base::Result<std::string> TokenKeeper::token(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  for (;;) {
    if (fresh(now_())) return token_;
    if (!fetching_) break;
    // fetches_ counts finished fetches. A waiter that noted 4 stops at 5 even if another caller
    // has already set fetching_ again.
    const uint64_t waitedFor = fetches_;
    while (fetching_ && fetches_ == waitedFor && !ctx.Done()) changed_.Wait(lock);
    if (ctx.Done()) return base::Wrap("get oauth2 token", ctx.Err());
    // Waiters share a failure instead of each asking again. If the fetcher's own context had
    // ended, its error says nothing about the server, so the loop goes round and a waiter may
    // fetch.
    if (fetches_ != waitedFor && lastError_ && !fetcherGaveUp_) return afterFailure(lastError_);
  }
  fetching_ = true;
  const auto asked = now_();
  lock.Unlock();
  auto grant = source_->Fetch(ctx);
  lock.Lock();
  if (auto err = settle(ctx, std::move(grant), asked)) {
    auto kept = afterFailure(err);
    if (kept) {
      logger_.Warn("oauth2 token renewal failed; the kept token is used while it lasts",
                   {logging::String("kind", source_->Kind()), logging::Err(err)});
    }
    return kept;
  }
  return token_;
}

bool TokenKeeper::fresh(base::Clock::time_point now) const {
  return !token_.empty() && !refused_ && now < renewAt_;
}

// Between renewAt_ and expiresAt_ a failed renewal does no harm: the old token is still returned
// unless it was refused.
base::Result<std::string> TokenKeeper::afterFailure(const base::Error& err) const {
  if (!token_.empty() && !refused_ && now_() < expiresAt_) return token_;
  return err;
}

base::Error TokenKeeper::settle(const base::Context& ctx, base::Result<Grant> grant,
                                base::Clock::time_point asked) {
  fetching_ = false;
  ++fetches_;
  changed_.NotifyAll();
  if (!grant) {
    lastError_ = base::Wrapf(grant.Err(), "get oauth2 token by {}", source_->Kind());
    fetcherGaveUp_ = ctx.Done();
    return lastError_;
  }
  lastError_ = base::Error();
  fetcherGaveUp_ = false;
  token_ = std::move(grant->accessToken);
  refused_ = false;
  // Counted from the request, not the answer: the server's clock started
  // no later than that.
  const auto lifetime = grant->expiresIn;
  expiresAt_ = asked + lifetime;
  // Renewal leads the end by a fifth of the lifetime, at most five minutes: 3600 s gives min(720,
  // 300), so it is due after 3300 s; 600 s gives 120, so after 480 s. A lifetime of zero makes the
  // next call fetch again.
  renewAt_ = expiresAt_ - std::min<base::Clock::duration>(lifetime / 5, kMaxMargin);
  logger_.Info("oauth2 token renewed",
               {logging::String("kind", source_->Kind()),
                logging::Int("expires_in",
                             std::chrono::duration_cast<std::chrono::seconds>(lifetime).count())});
  return {};
}

void TokenKeeper::Refused(const std::string& token) {
  base::MutexLock lock(mu_);
  // A late report about a token that has since been replaced does not match and leaves the new one
  // in use.
  if (!token_.empty() && token == token_) refused_ = true;
}

std::optional<base::Clock::time_point> TokenKeeper::ExpiresAt() const {
  base::MutexLock lock(mu_);
  if (token_.empty()) return std::nullopt;
  return expiresAt_;
}

}  // namespace oauth
