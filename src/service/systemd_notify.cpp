/*
 * Sends service state to the address in NOTIFY_SOCKET, one datagram on a fresh socket per call.
 * Status builds its line and goes through Send, which checks the address and returns a failure to
 * the caller instead of logging it. With an empty address Send reports success before it looks at
 * the first character.
 */
#include "service/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/system_error.h"
#include "base/unique_fd.h"

namespace service {

SystemdNotifier SystemdNotifier::FromEnvironment() {
  const char* address = std::getenv("NOTIFY_SOCKET");
  return SystemdNotifier(address ? address : "");
}

base::Error SystemdNotifier::Status(std::string_view text) const {
  std::string state = "STATUS=";
  // A line break would start another KEY=value line in the message.
  for (char c : text) state += (c == '\n' || c == '\r') ? ' ' : c;
  return Send(state);
}

base::Error SystemdNotifier::Send(std::string_view state) const {
  if (!Enabled()) return {};

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address_[0] != '/' && address_[0] != '@') {
    return base::Errorf("notify systemd: unsupported socket address {}", address_);
  }
  if (address_.size() > sizeof(addr.sun_path)) {
    return base::Errorf("notify systemd: socket address too long: {}", address_);
  }
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // An abstract address starts with a zero byte and is not zero-terminated.
  if (address_[0] == '@') addr.sun_path[0] = '\0';
  // The length covers only the bytes in use, since every byte of an abstract name counts, trailing
  // zeros too; "@name" gives the offset of sun_path plus 5.
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());

  const base::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::SystemError("notify systemd: socket");
  const ssize_t sent = sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&addr), addrLen);
  if (sent < 0) return base::SystemError("notify systemd: send");
  if (static_cast<size_t>(sent) != state.size()) {
    return base::Errorf("notify systemd: short send of {} bytes", sent);
  }
  return {};
}

}  // namespace service
