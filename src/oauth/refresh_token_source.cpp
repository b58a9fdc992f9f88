/*
 * Trades a refresh token for an access token and keeps track of which refresh token is current.
 * Fetch takes the token to send from currentToken, posts it and passes a different one in the
 * answer to keep. They share inUse_, which is empty until a token is first found and from then on
 * decides what is sent.
 */
#include "oauth/refresh_token_source.h"

#include <utility>

#include "oauth/refresh_token_store.h"

namespace oauth {

RefreshTokenSource::RefreshTokenSource(const Settings& settings, logging::Logger logger)
    : tokenURL_(settings.tokenURL),
      clientID_(settings.clientID),
      clientSecret_(settings.clientSecret),
      scope_(settings.scope),
      configuredToken_(settings.refreshToken),
      tokenFile_(settings.refreshTokenFile),
      logger_(std::move(logger)) {}

base::Result<std::string> RefreshTokenSource::currentToken() {
  if (inUse_) return *inUse_;
  // The file is read once: from then on the token in memory is the newest,
  // even when saving a rotated one failed.
  if (!tokenFile_.empty()) {
    // A missing or blank file falls through to the configured token. Another read error ends the
    // fetch with inUse_ still unset, so the next fetch reads the file again.
    auto stored = LoadRefreshToken(tokenFile_);
    if (!stored) return stored.Err();
    if (*stored && !(*stored)->empty()) {
      inUse_ = std::move(**stored);
      return *inUse_;
    }
  }
  if (configuredToken_.empty()) {
    if (tokenFile_.empty()) return base::Error::New("no refresh token is configured");
    return base::Errorf("no refresh token: {} holds none and none is configured", tokenFile_);
  }
  inUse_ = configuredToken_;
  return *inUse_;
}

void RefreshTokenSource::keep(const std::string& token) {
  inUse_ = token;
  if (tokenFile_.empty()) {
    if (toldNoFile_) return;
    toldNoFile_ = true;
    logger_.Warn(
        "oauth2 server sent a new refresh token, kept in memory only: no refresh token file is "
        "set, so the next start sends the old one");
    return;
  }
  // A failed save is logged and not returned, so Fetch still hands over the access token that came
  // in the same answer.
  if (auto err = SaveRefreshToken(tokenFile_, token)) {
    logger_.Error(
        "oauth2 refresh token NOT SAVED: the server sent a new one, kept in memory only; the "
        "next start sends the old one, which the server may refuse",
        {logging::String("file", tokenFile_), logging::Err(err)});
  }
}

base::Result<Grant> RefreshTokenSource::Fetch(const base::Context& ctx) {
  // Held across the request: a rotated token must be kept before anyone
  // sends the old one again.
  base::MutexLock lock(mu_);
  auto token = currentToken();
  if (!token) return token.Err();
  FormFields form = {{"grant_type", "refresh_token"}, {"client_id", clientID_}};
  if (!clientSecret_.empty()) form.emplace_back("client_secret", clientSecret_);
  if (!scope_.empty()) form.emplace_back("scope", scope_);
  form.emplace_back("refresh_token", *token);
  auto grant = RequestToken(ctx, tokenURL_, form);
  if (!grant) return grant.Err();
  // After sending A, an answer with B is kept; one with A again, or with none, leaves memory and
  // file alone.
  if (!grant->refreshToken.empty() && grant->refreshToken != *token) keep(grant->refreshToken);
  return grant;
}

}  // namespace oauth
