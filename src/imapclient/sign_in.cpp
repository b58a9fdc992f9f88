#include "imapclient/client.h"

namespace imapclient {

base::Error Client::SignIn(const base::Context& ctx) {
  if (!cfg_.AccessToken) return Login(ctx, cfg_.Username, cfg_.Password);
  auto token = cfg_.AccessToken(ctx);
  if (!token) return base::Wrap("oauth2 token", token.Err());
  base::Error err = AuthenticateOAuth(ctx, cfg_.Username, *token, cfg_.Mechanism);
  if (!base::Is(err, ErrAuthFailed) || !cfg_.TokenRefused) return err;
  // A token can be revoked or run out before its time; one fresh token
  // tells that apart from a sign-in the server refuses whatever the token.
  cfg_.TokenRefused(*token);
  auto fresh = cfg_.AccessToken(ctx);
  if (!fresh) return base::Wrap("oauth2 token", fresh.Err());
  if (*fresh == *token) return err;
  err = AuthenticateOAuth(ctx, cfg_.Username, *fresh, cfg_.Mechanism);
  // The next sign-in, after the reconnect delay, starts from another token.
  if (base::Is(err, ErrAuthFailed)) cfg_.TokenRefused(*fresh);
  return err;
}

}  // namespace imapclient
