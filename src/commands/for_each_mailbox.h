#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "imapclient/client.h"
#include "log/log.h"

namespace commands {

// Why the work on one mailbox ends the command: the message of the error
// record and its attributes after the mailbox.
struct MailboxFailure {
  std::string message;
  std::vector<logging::Attr> attrs;
};

// The work of a one-shot command on one connected mailbox: nothing when it
// is done, else why the command ends.
using MailboxWork = std::function<std::optional<MailboxFailure>(const std::string& mailbox,
                                                                imapclient::Client& client)>;

// Connects to each configured mailbox in turn, runs `work` on it and closes
// the connection. A failed connection or a failure of the work is logged as
// an error naming the mailbox (after the connection is closed) and ends the
// loop. Returns the exit status: 0 when every mailbox is done, else 1.
int ForEachMailbox(const base::Context& ctx, const config::Config& cfg,
                   const logging::Logger& logger, bool debugIMAP, bool exposeCredentials,
                   const MailboxWork& work);

}  // namespace commands
