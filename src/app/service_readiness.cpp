/*
 * Counts the mailbox loops down under a lock; the call that reaches zero sends READY=1 after
 * unlocking.
 */
#include "app/service_readiness.h"

#include <fmt/format.h>

namespace app {

void serviceReadiness::mailboxWaiting() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (notWaiting_ == 0 || --notWaiting_ > 0) return;
  }
  (void)notifier_.Send(fmt::format("READY=1\nSTATUS=watching {} {}", mailboxes_,
                                   mailboxes_ == 1 ? "mailbox" : "mailboxes"));
}

}  // namespace app
