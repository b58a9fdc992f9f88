#include "counting_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "die.h"
#include "loopback_listener.h"

namespace benchsupport {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// Small IMAP exchanges must not wait for Nagle's algorithm in the relay.
void sendAtOnce(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connectLoopback(int port) {
  const int fd = testsupport::ConnectToLoopback(port);
  if (fd >= 0) sendAtOnce(fd);
  return fd;
}

// Copies from `from` to `to` until `from` ends or `to` fails, then passes the
// end on; adds what it copied to `counted` when given.
void pump(int from, int to, std::atomic<uint64_t>* counted) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    const ssize_t n = read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (counted != nullptr) *counted += static_cast<uint64_t>(n);
    for (ssize_t done = 0; done < n;) {
      const ssize_t sent = send(to, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        shutdown(from, SHUT_RD);
        shutdown(to, SHUT_WR);
        return;
      }
      done += sent;
    }
  }
  shutdown(to, SHUT_WR);
}

}  // namespace

CountingRelay::CountingRelay(int serverPort) : serverPort_(serverPort) {
  try {
    listenFd_.Reset(testsupport::ListenOnLoopback("relay", 64, &port_));
  } catch (const std::runtime_error& e) {
    Die(e.what());
  }
  acceptor_ = std::thread([this] { acceptAll(); });
}

CountingRelay::~CountingRelay() {
  // Wakes the acceptor, then the relays blocked in their reads.
  shutdown(listenFd_.Get(), SHUT_RDWR);
  acceptor_.join();
  listenFd_.Reset();
  std::vector<std::thread> relays;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    for (const int fd : openFds_) shutdown(fd, SHUT_RDWR);
    relays.swap(relays_);
  }
  for (auto& relayThread : relays) relayThread.join();
}

void CountingRelay::acceptAll() {
  for (;;) {
    const int clientFd = accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (clientFd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    sendAtOnce(clientFd);
    base::MutexLock lock(mu_);
    relays_.emplace_back([this, clientFd] { relay(clientFd); });
  }
}

void CountingRelay::relay(int clientFd) {
  // Closed on every return, after they are off the list below.
  const base::UniqueFd client(clientFd);
  const base::UniqueFd server(connectLoopback(serverPort_));
  const int serverFd = server.Get();
  {
    base::MutexLock lock(mu_);
    if (serverFd < 0 || stopping_) return;
    openFds_.push_back(clientFd);
    openFds_.push_back(serverFd);
  }
  std::thread upstream([clientFd, serverFd] { pump(clientFd, serverFd, nullptr); });
  pump(serverFd, clientFd, &serverBytes_);
  upstream.join();
  {
    // Off the list before closing, so that the descriptors are never shut
    // down after the system handed their numbers out again.
    base::MutexLock lock(mu_);
    std::erase(openFds_, clientFd);
    std::erase(openFds_, serverFd);
  }
}

}  // namespace benchsupport
