#include "imapclient/client.h"

namespace imapclient {

base::Error Client::SignIn(const base::Context& ctx) {
  if (!cfg_.accessToken) return Login(ctx, cfg_.username, cfg_.password);
  auto token = cfg_.accessToken(ctx);
  if (!token) return base::Wrap("oauth2 token", token.Err());
  base::Error err = AuthenticateOAuth(ctx, cfg_.username, *token, cfg_.mechanism);
  if (!base::Is(err, ErrAuthFailed) || !cfg_.tokenRefused) return err;
  // A token can be revoked or run out before its time; one fresh token
  // tells that apart from a sign-in the server refuses whatever the token.
  cfg_.tokenRefused(*token);
  auto fresh = cfg_.accessToken(ctx);
  if (!fresh) return base::Wrap("oauth2 token", fresh.Err());
  if (*fresh == *token) return err;
  err = AuthenticateOAuth(ctx, cfg_.username, *fresh, cfg_.mechanism);
  // The next sign-in, after the reconnect delay, starts from another token.
  if (base::Is(err, ErrAuthFailed)) cfg_.tokenRefused(*fresh);
  return err;
}

}  // namespace imapclient
