#pragma once

#include <functional>
#include <string_view>

#include "base/ignore.h"
#include "base/mutex.h"
#include "service/systemd_notify.h"

namespace service {

// Tells the service manager what the service is doing, and that it is ready
// once every mailbox loop waits for new mail for the first time.
class ServiceReadiness {
 public:
  // `onReady`, when given, is called with the readiness message.
  ServiceReadiness(SystemdNotifier notifier, size_t mailboxes,
                   std::function<void()> onReady = nullptr)
      : notifier_(std::move(notifier)),
        onReady_(std::move(onReady)),
        mailboxes_(mailboxes),
        notWaiting_(mailboxes) {}

  void Status(std::string_view text) const {
    base::Ignore(notifier_.Status(text),
                 "the status line only informs `systemctl status`; the service works the same "
                 "without it");
  }

  // Called by each mailbox loop before its first wait.
  void MailboxWaiting() EXCLUDES(mu_);
  // Called instead by a mailbox loop that will not watch its mailbox.
  void MailboxDropped() EXCLUDES(mu_);

 private:
  void sendReady(size_t watched);

  const SystemdNotifier notifier_;
  const std::function<void()> onReady_;
  base::Mutex mu_;
  size_t mailboxes_ GUARDED_BY(mu_);
  size_t notWaiting_ GUARDED_BY(mu_);
};

}  // namespace service
