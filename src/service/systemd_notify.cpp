#include "service/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace service {

SystemdNotifier SystemdNotifier::FromEnvironment() {
  const char* address = std::getenv("NOTIFY_SOCKET");
  return SystemdNotifier(address ? address : "");
}

base::Error SystemdNotifier::Status(std::string_view text) const {
  std::string state = "STATUS=";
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
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("notify systemd: socket: {}", std::strerror(errno));
  const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&addr), addrLen);
  const int sendErrno = errno;
  close(fd);
  if (sent < 0) return base::Errorf("notify systemd: send: {}", std::strerror(sendErrno));
  if (static_cast<size_t>(sent) != state.size()) {
    return base::Errorf("notify systemd: short send of {} bytes", sent);
  }
  return {};
}

}  // namespace service
