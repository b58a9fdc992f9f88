/*
 * Chooses the one way of getting a token that the settings call for and builds its source. A
 * service account file is looked at first and needs none of the client settings; the other ways
 * share one check of those before a refresh token, a certificate or a secret is considered.
 * Learning whether a refresh token exists means reading the token file here; RefreshTokenSource
 * reads it again at its first fetch.
 */
#include "oauth/new_token_source.h"

#include "oauth/client_assertion_source.h"
#include "oauth/client_secret_source.h"
#include "oauth/refresh_token_source.h"
#include "oauth/refresh_token_store.h"
#include "oauth/service_account_source.h"

namespace oauth {

namespace {

// Upcasts a source, or passes its error on.
template <typename Source>
base::Result<std::unique_ptr<TokenSource>> asTokenSource(
    base::Result<std::unique_ptr<Source>> source) {
  if (!source) return source.Err();
  return std::unique_ptr<TokenSource>(std::move(*source));
}

base::Error checkClient(const Settings& settings) {
  if (settings.tokenURL.empty()) {
    return base::Error::New(
        "imap.oauth2.token_url is not set: the authorization server's token "
        "endpoint is needed");
  }
  if (settings.clientID.empty()) {
    return base::Error::New("imap.oauth2.client_id is not set: the application's ID is needed");
  }
  // With both half-set pairs refused, NewTokenSource can test the certificate's path alone and
  // know that the key's path is set too.
  if (!settings.clientCertificateFile.empty() && settings.clientKeyFile.empty()) {
    return base::Error::New(
        "imap.oauth2.client_certificate_file is set without imap.oauth2.client_key_file");
  }
  if (settings.clientCertificateFile.empty() && !settings.clientKeyFile.empty()) {
    return base::Error::New(
        "imap.oauth2.client_key_file is set without imap.oauth2.client_certificate_file");
  }
  return {};
}

// Whether a refresh token is configured or kept from a sign-in.
base::Result<bool> haveRefreshToken(const Settings& settings) {
  if (!settings.refreshToken.empty()) return true;
  if (settings.refreshTokenFile.empty()) return false;
  // A file that cannot be read is an error, not a no: otherwise a kept sign-in would be passed
  // over for the certificate or the secret.
  auto stored = LoadRefreshToken(settings.refreshTokenFile);
  if (!stored) return base::Wrap("the refresh token kept by --oauth2-sign-in", stored.Err());
  // A missing file gives no value and a blank one an empty string; both count as no token.
  return stored->has_value() && !(*stored)->empty();
}

}  // namespace

base::Result<std::unique_ptr<TokenSource>> NewTokenSource(const Settings& settings,
                                                          logging::Logger logger) {
  if (!settings.serviceAccountFile.empty()) {
    return asTokenSource(ServiceAccountSource::New(settings));
  }
  if (auto err = checkClient(settings)) return err;
  auto refresh = haveRefreshToken(settings);
  if (!refresh) return refresh.Err();
  // A client secret set beside a refresh token does not compete with it: RefreshTokenSource sends
  // it along in the form.
  if (*refresh) {
    return std::unique_ptr<TokenSource>(
        std::make_unique<RefreshTokenSource>(settings, std::move(logger)));
  }
  if (!settings.clientCertificateFile.empty()) {
    return asTokenSource(ClientAssertionSource::New(settings));
  }
  if (!settings.clientSecret.empty()) {
    return std::unique_ptr<TokenSource>(std::make_unique<ClientSecretSource>(settings));
  }
  return base::Error::New(
      "imap.auth is oauth2 but no way to get a token is configured: set "
      "imap.oauth2.client_secret, or imap.oauth2.client_certificate_file and "
      "imap.oauth2.client_key_file, or imap.oauth2.refresh_token (or run quorbit "
      "--oauth2-sign-in), or imap.oauth2.service_account_file");
}

}  // namespace oauth
