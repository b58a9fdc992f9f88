#pragma once

#include <string>

#include "base/context.h"
#include "base/time.h"
#include "config/config.h"
#include "imapclient/message_info.h"
#include "log/log.h"

namespace app {

// Prints one line per message of every configured mailbox (only messages on
// or after the calendar day of `since` unless it is zero). Returns the exit
// status: 0 when done, 1 after a failure.
int runList(const base::Context& ctx, const config::Config& cfg, const logging::Logger& logger,
            const base::Time& since, bool debugIMAP, bool exposeCredentials);

// The listing line of one message; `mailbox` is empty when only one mailbox
// is configured.
std::string listLine(const imapclient::MessageInfo& info, const std::string& mailbox);

}  // namespace app
