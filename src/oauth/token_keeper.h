#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "log/log.h"
#include "oauth/token_source.h"

namespace oauth {

// The one access token of the process, shared by every mailbox's session.
// A token is renewed before it runs out: once less than a fifth of its
// lifetime or five minutes is left, whichever is less (a one-hour token at
// 55 minutes, a ten-minute token at 8). Only one caller fetches at a time;
// the others wait for that fetch and get its token or its error.
class TokenKeeper {
 public:
  using Now = std::function<base::Clock::time_point()>;

  // `now` reads the clock; tests pass their own.
  TokenKeeper(std::unique_ptr<TokenSource> source, logging::Logger logger,
              Now now = base::Clock::now);

  // The kept token, or a new one when it is due for renewal or was refused.
  // When a renewal fails while the kept token still has time left, that
  // token is given and the next call tries again.
  base::Result<std::string> Token(const base::Context& ctx) EXCLUDES(mu_);

  // The IMAP server refused `token`: the next Token() fetches a new one,
  // unless the kept token already is another.
  void Refused(const std::string& token) EXCLUDES(mu_);

  // When the kept token runs out; none before the first fetch.
  std::optional<base::Clock::time_point> ExpiresAt() const EXCLUDES(mu_);
  std::string Kind() const { return source_->Kind(); }
  std::string TokenURL() const { return source_->TokenURL(); }

 private:
  base::Result<std::string> token(const base::Context& ctx) EXCLUDES(mu_);
  // Whether the kept token is given at `now` without asking the server.
  bool fresh(base::Clock::time_point now) const REQUIRES(mu_);
  // What a caller gets when the last fetch failed with `err`: the kept token
  // while it lasts, else the error.
  base::Result<std::string> afterFailure(const base::Error& err) const REQUIRES(mu_);
  // Takes in the outcome of a fetch asked for at `asked`; gives its error.
  base::Error settle(const base::Context& ctx, base::Result<Grant> grant,
                     base::Clock::time_point asked) REQUIRES(mu_);

  const std::unique_ptr<TokenSource> source_;
  const logging::Logger logger_;
  const Now now_;

  mutable base::Mutex mu_;
  base::CondVar changed_;
  std::string token_ GUARDED_BY(mu_);
  base::Clock::time_point renewAt_ GUARDED_BY(mu_);
  base::Clock::time_point expiresAt_ GUARDED_BY(mu_);
  bool refused_ GUARDED_BY(mu_) = false;
  bool fetching_ GUARDED_BY(mu_) = false;
  // Counts finished fetches, so that a waiter knows the one it waited for ended.
  uint64_t fetches_ GUARDED_BY(mu_) = 0;
  base::Error lastError_ GUARDED_BY(mu_);
  // The last fetch ended because its caller's context did: the waiters try
  // for themselves rather than take that caller's reason.
  bool fetcherGaveUp_ GUARDED_BY(mu_) = false;
};

}  // namespace oauth
