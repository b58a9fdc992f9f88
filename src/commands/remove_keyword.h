#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "log/log.h"

namespace commands {

// Removes each keyword, in order, from every message of every configured
// mailbox that carries it, and prints a summary per keyword and mailbox.
// Always changes the server. Returns the exit status: 0 when done, 1 after a
// failed connection or search.
int RunRemoveKeywords(const base::Context& ctx, const config::Config& cfg,
                      const logging::Logger& logger, const std::vector<std::string>& keywords,
                      bool debugIMAP, bool exposeCredentials);

}  // namespace commands
