#pragma once

#include <optional>
#include <string>

#include "base/mutex.h"
#include "log/log.h"
#include "oauth/settings.h"
#include "oauth/token_source.h"

namespace oauth {

// The refresh token grant (grant_type=refresh_token, client_id, the client
// secret and scope when set, refresh_token). It starts from the token kept
// at Settings.RefreshTokenFile when that file exists, else from the
// configured one. A new refresh token in an answer is saved there at once
// and used from then on: servers that rotate tokens refuse the old one.
class RefreshTokenSource : public TokenSource {
 public:
  // Uses TokenURL, clientID, clientSecret, Scope, refreshToken and
  // refreshTokenFile. `logger` hears of a new refresh token that could not
  // be saved.
  RefreshTokenSource(const Settings& settings, logging::Logger logger);

  base::Result<Grant> Fetch(const base::Context& ctx) override EXCLUDES(mu_);
  std::string Kind() const override { return "refresh token"; }
  std::string TokenURL() const override { return tokenURL_; }

 private:
  // The token to send: the one in use, or else the file's or the configured one.
  base::Result<std::string> currentToken() REQUIRES(mu_);
  // Keeps a token the server sent, in memory and in the file.
  void keep(const std::string& token) REQUIRES(mu_);

  const std::string tokenURL_;
  const std::string clientID_;
  const std::string clientSecret_;
  const std::string scope_;
  const std::string configuredToken_;
  const std::string tokenFile_;
  const logging::Logger logger_;

  base::Mutex mu_;
  std::optional<std::string> inUse_ GUARDED_BY(mu_);
  // A server that rotates does so on every use: once is enough to say that
  // nothing keeps its tokens.
  bool toldNoFile_ GUARDED_BY(mu_) = false;
};

}  // namespace oauth
