/*
 * Connects the OAuth 2.0 part of the configuration with the IMAP client's sign-in. NewTokenKeeper
 * builds a token source from those settings and wraps it in a shared keeper; UseTokens then puts
 * callbacks to that keeper into a client's settings. A null keeper stands for password sign-in in
 * both, so no separate flag is passed.
 */
#include "session/sign_in.h"

#include "oauth/new_token_source.h"

namespace session {

std::string RefreshTokenFileFor(const config::Config& cfg) {
  // Preview mode keeps resume points of its own, but the account is one.
  return cfg.scanner.stateFilePath + ".refresh-token";
}

oauth::Settings OAuthSettingsFor(const config::Config& cfg) {
  const config::OAuth2Config& o = cfg.imap.oauth2;
  oauth::Settings s;
  s.tokenURL = o.tokenURL;
  s.clientID = o.clientID;
  s.clientSecret = o.clientSecret;
  s.scope = o.scope;
  s.clientCertificateFile = o.clientCertificateFile;
  s.clientKeyFile = o.clientKeyFile;
  s.refreshToken = o.refreshToken;
  s.serviceAccountFile = o.serviceAccountFile;
  s.deviceAuthorizationURL = o.deviceAuthorizationURL;
  s.subject = cfg.imap.username;
  s.refreshTokenFile = RefreshTokenFileFor(cfg);
  return s;
}

base::Result<std::shared_ptr<oauth::TokenKeeper>> NewTokenKeeper(const config::Config& cfg,
                                                                 const logging::Logger& logger) {
  // A null keeper is a success here, distinct from the error returned when no source can be made.
  if (cfg.imap.auth != config::SignIn::kOAuth2) return std::shared_ptr<oauth::TokenKeeper>();
  auto source = oauth::NewTokenSource(OAuthSettingsFor(cfg), logger);
  if (!source) return source.Err();
  return std::make_shared<oauth::TokenKeeper>(std::move(*source), logger);
}

void UseTokens(imapclient::Config& imapCfg, const config::Config& cfg,
               const std::shared_ptr<oauth::TokenKeeper>& tokens) {
  if (!tokens) return;
  // Each callback holds its own shared_ptr, so the keeper lives at least as long as the callbacks
  // do.
  imapCfg.accessToken = [tokens](const base::Context& ctx) { return tokens->Token(ctx); };
  imapCfg.tokenRefused = [tokens](const std::string& token) { tokens->Refused(token); };
  const std::string& mechanism = cfg.imap.oauth2.mechanism;
  // Matched exactly; any other text, an empty one included, gives kAuto.
  imapCfg.mechanism = mechanism == "xoauth2"       ? imapclient::OAuthMechanism::kXOAuth2
                      : mechanism == "oauthbearer" ? imapclient::OAuthMechanism::kOAuthBearer
                                                   : imapclient::OAuthMechanism::kAuto;
}

}  // namespace session
