#pragma once

// A TCP relay on 127.0.0.1 in front of a server, counting what the server
// sends: the bytes a client downloads, TLS records included.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"

namespace benchsupport {

class CountingRelay {
 public:
  // Listens on a free port of 127.0.0.1 and passes every connection on to
  // 127.0.0.1:`serverPort`. Exits the benchmark with status 2 when it cannot.
  explicit CountingRelay(int serverPort);
  ~CountingRelay();
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  int Port() const { return port_; }
  // Bytes the server sent to the relay's clients since the last reset.
  uint64_t ServerBytes() const { return serverBytes_.load(); }
  void ResetCount() { serverBytes_.store(0); }

 private:
  void acceptAll();
  void relay(int clientFd);

  int serverPort_;
  base::UniqueFd listenFd_;
  int port_ = 0;
  std::atomic<uint64_t> serverBytes_{0};
  std::thread acceptor_;
  base::Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Both ends of every relayed connection, shut down when the relay goes.
  std::vector<int> openFds_ GUARDED_BY(mu_);
  std::vector<std::thread> relays_ GUARDED_BY(mu_);
};

}  // namespace benchsupport
