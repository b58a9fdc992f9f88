/*
 * Counts down the mailbox loops that have not yet reached their first wait, and sends the
 * readiness message when the last of them waits or drops out, unless no mailbox is left.
 */
#include "service/service_readiness.h"

#include <fmt/format.h>

#include "base/ignore.h"

namespace service {

void ServiceReadiness::MailboxWaiting() {
  size_t watched = 0;
  {
    base::MutexLock lock(mu_);
    if (notWaiting_ == 0 || --notWaiting_ > 0) return;
    watched = mailboxes_;
  }
  // Sent after the lock is released, so neither the socket nor the callback runs under mu_; the
  // count was copied for that.
  sendReady(watched);
}

void ServiceReadiness::MailboxDropped() {
  size_t watched = 0;
  {
    base::MutexLock lock(mu_);
    if (notWaiting_ == 0) return;
    --mailboxes_;
    // Nothing to watch: the service ends instead of getting ready.
    if (--notWaiting_ > 0 || mailboxes_ == 0) return;
    watched = mailboxes_;
  }
  sendReady(watched);
}

void ServiceReadiness::sendReady(size_t watched) {
  base::Ignore(notifier_.Send(fmt::format("READY=1\nSTATUS=watching {} {}", watched,
                                          watched == 1 ? "mailbox" : "mailboxes")),
               "the mailboxes are watched either way; a service manager that missed the "
               "readiness ends the start by its own timeout");
  if (onReady_) onReady_();
}

}  // namespace service
