#include "session/sign_in.h"

#include "oauth/new_token_source.h"

namespace session {

std::string RefreshTokenFileFor(const config::Config& cfg) {
  // Preview mode keeps resume points of its own, but the account is one.
  return cfg.Scanner.StateFilePath + ".refresh-token";
}

oauth::Settings OAuthSettingsFor(const config::Config& cfg) {
  const config::OAuth2Config& o = cfg.IMAP.OAuth2;
  oauth::Settings s;
  s.TokenURL = o.TokenURL;
  s.ClientID = o.ClientID;
  s.ClientSecret = o.ClientSecret;
  s.Scope = o.Scope;
  s.ClientCertificateFile = o.ClientCertificateFile;
  s.ClientKeyFile = o.ClientKeyFile;
  s.RefreshToken = o.RefreshToken;
  s.ServiceAccountFile = o.ServiceAccountFile;
  s.DeviceAuthorizationURL = o.DeviceAuthorizationURL;
  s.Subject = cfg.IMAP.Username;
  s.RefreshTokenFile = RefreshTokenFileFor(cfg);
  return s;
}

base::Result<std::shared_ptr<oauth::TokenKeeper>> NewTokenKeeper(const config::Config& cfg,
                                                                 const logging::Logger& logger) {
  if (cfg.IMAP.Auth != config::SignIn::kOAuth2) return std::shared_ptr<oauth::TokenKeeper>();
  auto source = oauth::NewTokenSource(OAuthSettingsFor(cfg), logger);
  if (!source) return source.Err();
  return std::make_shared<oauth::TokenKeeper>(std::move(*source), logger);
}

void UseTokens(imapclient::Config& imapCfg, const config::Config& cfg,
               const std::shared_ptr<oauth::TokenKeeper>& tokens) {
  if (!tokens) return;
  imapCfg.AccessToken = [tokens](const base::Context& ctx) { return tokens->Token(ctx); };
  imapCfg.TokenRefused = [tokens](const std::string& token) { tokens->Refused(token); };
  const std::string& mechanism = cfg.IMAP.OAuth2.Mechanism;
  imapCfg.Mechanism = mechanism == "xoauth2"       ? imapclient::OAuthMechanism::XOAuth2
                      : mechanism == "oauthbearer" ? imapclient::OAuthMechanism::OAuthBearer
                                                   : imapclient::OAuthMechanism::Auto;
}

}  // namespace session
