#pragma once

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "log/log.h"

namespace commands {

// The self-check's components, the configuration's faults that loading let
// pass, then the connection test: logs in, selects every configured mailbox
// and reports on standard output what the server supports and what the
// service will do with it. No error when the configuration is sound and
// every step up to the capability report passed; without a user name or
// password nothing is connected.
base::Error RunDoctor(const base::Context& ctx, const config::Config& cfg,
                      const logging::Logger& logger, bool debugIMAP, bool exposeCredentials);

}  // namespace commands
