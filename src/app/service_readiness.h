#pragma once

#include <mutex>
#include <string_view>

#include "app/systemd_notify.h"

namespace app {

// Tells the service manager what the service is doing, and that it is ready
// once every mailbox loop waits for new mail for the first time.
class serviceReadiness {
 public:
  serviceReadiness(systemdNotifier notifier, size_t mailboxes)
      : notifier_(std::move(notifier)), mailboxes_(mailboxes), notWaiting_(mailboxes) {}

  void status(std::string_view text) const { (void)notifier_.Status(text); }

  // Called by each mailbox loop before its first wait.
  void mailboxWaiting();
  // Called instead by a mailbox loop that will not watch its mailbox.
  void mailboxDropped();

 private:
  void sendReady();

  systemdNotifier notifier_;
  size_t mailboxes_;
  std::mutex mu_;
  size_t notWaiting_;
};

}  // namespace app
