#pragma once

#include <memory>

#include "base/result.h"
#include "log/log.h"
#include "oauth/settings.h"
#include "oauth/token_source.h"

namespace oauth {

// The one token source `settings` describe, tried in this order: a service
// account key; a refresh token (configured, or kept by --oauth2-sign-in);
// a client certificate and its key; a client secret. Errors name the
// settings to set or fix, never a secret's value. `logger` goes to the
// refresh token source.
base::Result<std::unique_ptr<TokenSource>> NewTokenSource(const Settings& settings,
                                                          logging::Logger logger);

}  // namespace oauth
