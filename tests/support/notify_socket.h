#pragma once

// A datagram socket standing in for systemd's notification socket: hand its
// address to the code under test as $NOTIFY_SOCKET and read what arrived.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace testsupport {

class NotifySocket {
 public:
  // `address` as $NOTIFY_SOCKET would hold it: a path or "@name".
  explicit NotifySocket(std::string address) : address_(std::move(address)) {
    fd_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    if (address_[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    bound_ = fd_ && bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~NotifySocket() {
    if (address_[0] == '/') unlink(address_.c_str());
  }

  bool Bound() const { return bound_; }
  const std::string& Address() const { return address_; }

  // Every datagram that has arrived, each as one string; waits up to `firstWait`
  // for the first one.
  std::vector<std::string> Received(
      std::chrono::milliseconds firstWait = std::chrono::seconds(5)) const {
    std::vector<std::string> datagrams;
    pollfd pfd{fd_.Get(), POLLIN, 0};
    auto timeoutMs = static_cast<int>(firstWait.count());
    while (poll(&pfd, 1, timeoutMs) == 1) {
      char buf[4096];
      const ssize_t n = recv(fd_.Get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      datagrams.emplace_back(buf, static_cast<size_t>(n));
      timeoutMs = 0;
    }
    return datagrams;
  }

 private:
  std::string address_;
  base::UniqueFd fd_;
  bool bound_ = false;
};

}  // namespace testsupport
