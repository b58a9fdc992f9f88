#pragma once

#include "base/context.h"
#include "base/time.h"
#include "config/config.h"
#include "log/log.h"

namespace commands {

// Prints one line per message of every configured mailbox (only messages on
// or after the calendar day of `since` unless it is zero). Returns the exit
// status: 0 when done, 1 after a failure.
int RunList(const base::Context& ctx, const config::Config& cfg, const logging::Logger& logger,
            const base::Time& since, bool debugIMAP, bool exposeCredentials);

}  // namespace commands
