#pragma once

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "log/log.h"

namespace commands {

// The connection test: logs in, selects every configured mailbox and reports
// on standard output what the server supports. No error when every step up
// to the capability report passed.
base::Error RunDoctor(const base::Context& ctx, const config::Config& cfg,
                      const logging::Logger& logger, bool debugIMAP, bool exposeCredentials);

}  // namespace commands
