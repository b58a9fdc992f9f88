#pragma once

#include <memory>

#include "base/result.h"
#include "config/config.h"
#include "imapclient/config.h"
#include "log/log.h"
#include "oauth/settings.h"
#include "oauth/token_keeper.h"

namespace session {

// The token sources' settings from imap.oauth2; a refresh token the server
// issues is kept beside the resume-point file.
oauth::Settings OAuthSettingsFor(const config::Config& cfg);

// The file that keeps the refresh token of the configuration's account.
std::string RefreshTokenFileFor(const config::Config& cfg);

// The one access token of the process with OAuth 2.0 sign-in; none with a
// password. Fails when imap.oauth2 names no usable way to get a token.
base::Result<std::shared_ptr<oauth::TokenKeeper>> NewTokenKeeper(const config::Config& cfg,
                                                                 const logging::Logger& logger);

// Makes `imapCfg` sign in with the keeper's token (none: with the password).
void UseTokens(imapclient::Config& imapCfg, const config::Config& cfg,
               const std::shared_ptr<oauth::TokenKeeper>& tokens);

}  // namespace session
