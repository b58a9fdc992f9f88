#include "imapclient/time_limits.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/parse_int.h"

namespace imapclient {

namespace {

using namespace std::chrono_literals;

base::Clock::duration limited(base::Clock::duration normal) {
#ifdef QUORBIT_TEST_HOOKS
  // Test builds only: lets fault tests meet the limits in seconds.
  if (const char* ms = std::getenv("QUORBIT_TEST_IMAP_WAIT_LIMIT_MS")) {
    if (const auto n = base::ParseInt<int64_t>(ms)) return std::chrono::milliseconds(*n);
  }
#endif
  return normal;
}

}  // namespace

base::Clock::duration GreetingLimit() { return limited(60s); }
base::Clock::duration ExchangeLimit() { return limited(2min); }

}  // namespace imapclient
