#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "base/unique_fd.h"

namespace testsupport {

int ListenOnLoopback(const char* who, int backlog, int* port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (!fd || bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.Get(), backlog) != 0) {
    throw std::runtime_error(std::string(who) + ": cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  // Port 0 in the bind left the choice to the system, so the number is read back from the bound
  // socket.
  getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd.Release();
}

int ConnectToLoopback(int port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Reset closes the socket, which may itself change errno.
    const int cause = errno;  // for the caller's message
    fd.Reset();
    errno = cause;
    return -1;
  }
  return fd.Release();
}

}  // namespace testsupport
