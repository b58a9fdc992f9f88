#pragma once

#include "base/context.h"
#include "base/writer.h"
#include "config/config.h"
#include "log/log.h"

namespace cli {

// --oauth2-sign-in: signs the user in with the device authorization grant
// (the code and where to enter it go to `out`) and keeps the refresh token
// the server issues beside the resume-point file, where the service finds
// it. Returns the exit status: 0 signed in, 2 for settings or a credential
// the administrator must fix (a missing device_authorization_url, a refused
// client), 1 for the rest (declined, expired, the network, the file).
int RunOAuth2SignIn(const base::Context& ctx, const config::Config& cfg, const logging::Logger& log,
                    base::Writer& out);

}  // namespace cli
