/*
 * Runs the device sign-in, saves the refresh token it yields and tells the user what the service
 * will do with it. The token is saved before success is announced, so the message never names a
 * file that could not be written. Failures go to the log, and the exit status separates those an
 * administrator must fix from the rest.
 */
#include "cli/oauth2_sign_in.h"

#include <fmt/format.h>

#include "base/ignore.h"
#include "oauth/device_sign_in.h"
#include "oauth/refresh_token_store.h"
#include "session/sign_in.h"

namespace cli {

namespace {

// What the service will do with the kept token, given the rest of the
// settings.
std::string afterword(const config::Config& cfg) {
  // Only the first obstacle is named: with another auth setting and a service account file both in
  // the way, the user hears of the auth setting alone.
  if (cfg.imap.auth != config::SignIn::kOAuth2) {
    return "Set imap.auth: oauth2 so that the service signs in with it.\n";
  }
  if (!cfg.imap.oauth2.serviceAccountFile.empty()) {
    return "imap.oauth2.service_account_file is set and comes first: remove it so that the "
           "service signs in with the token.\n";
  }
  return "The service signs in with it from its next start.\n";
}

}  // namespace

int RunOAuth2SignIn(const base::Context& ctx, const config::Config& cfg, const logging::Logger& log,
                    base::Writer& out) {
  const oauth::Settings settings = session::OAuthSettingsFor(cfg);
  auto grant = oauth::DeviceSignIn(ctx, settings, out);
  if (!grant) {
    log.Error("oauth2 sign-in", {logging::Err(grant.Err())});
    const bool administrators = base::Is(grant.Err(), oauth::ErrSignInNotConfigured) ||
                                base::Is(grant.Err(), oauth::ErrCredentialRejected);
    return administrators ? 2 : 1;
  }
  if (auto err = oauth::SaveRefreshToken(settings.refreshTokenFile, grant->refreshToken)) {
    log.Error("oauth2 sign-in: keep the refresh token",
              {logging::String("file", settings.refreshTokenFile), logging::Err(err)});
    return 1;
  }
  base::Ignore(out.Write(fmt::format("Signed in. The refresh token is kept in {}.\n{}",
                                     settings.refreshTokenFile, afterword(cfg))),
               "the token is kept, which is what counts; the exit status says so");
  return 0;
}

}  // namespace cli
