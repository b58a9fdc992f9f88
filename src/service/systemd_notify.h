#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace service {

// Tells systemd how the service is doing by datagrams to $NOTIFY_SOCKET
// (a unit with Type=notify waits for READY=1). Without a socket address every
// call does nothing, so the service behaves the same outside systemd.
class SystemdNotifier {
 public:
  // Takes the address from $NOTIFY_SOCKET; empty or unset disables it.
  static SystemdNotifier FromEnvironment();

  // A file-system socket path ("/run/...") or an abstract one ("@name").
  explicit SystemdNotifier(std::string address) : address_(std::move(address)) {}

  bool Enabled() const { return !address_.empty(); }

  base::Error Ready() const { return Send("READY=1"); }
  // One line for `systemctl status`; line breaks become spaces.
  base::Error Status(std::string_view text) const;
  base::Error Stopping() const { return Send("STOPPING=1"); }

  // Sends `state` ("KEY=value" lines) as one datagram.
  base::Error Send(std::string_view state) const;

 private:
  std::string address_;
};

}  // namespace service
