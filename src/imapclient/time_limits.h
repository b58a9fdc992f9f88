#pragma once

#include <chrono>

#include "base/context.h"

namespace imapclient {

// How long the client waits for a server that stopped answering: for the
// greeting, and for any byte while a command or the entry into and exit from
// IDLE is under way.
base::Clock::duration GreetingLimit();
base::Clock::duration ExchangeLimit();

}  // namespace imapclient
