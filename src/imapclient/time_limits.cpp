#include "imapclient/time_limits.h"

#include <cstdlib>
#include <string>

namespace imapclient {

namespace {

using namespace std::chrono_literals;

base::Clock::duration limited(base::Clock::duration normal) {
#ifdef QUORBIT_TEST_HOOKS
  // Test builds only: lets fault tests meet the limits in seconds.
  if (const char* ms = std::getenv("QUORBIT_TEST_IMAP_WAIT_LIMIT_MS")) {
    try {
      return std::chrono::milliseconds(std::stol(ms));
    } catch (...) {
    }
  }
#endif
  return normal;
}

}  // namespace

base::Clock::duration GreetingLimit() { return limited(60s); }
base::Clock::duration ExchangeLimit() { return limited(2min); }

}  // namespace imapclient
