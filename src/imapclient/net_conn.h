#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/unique_handle.h"

namespace imapclient {

// The error of a read or write that ran into the connection's deadline.
extern const base::Error ErrTimeout;  // "i/o timeout"
// The peer closed the stream.
extern const base::Error ErrEOF;  // "EOF"

// A TCP connection, optionally carrying TLS, with a deadline that any thread
// may move; moving it wakes a read or write blocked in another thread.
class NetConn {
 public:
  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Connects to host:port within `timeout`, with TCP keep-alive switched on;
  // gives up at once when ctx ends.
  static base::Result<std::unique_ptr<NetConn>> DialTCP(const base::Context& ctx,
                                                        const std::string& host, int port,
                                                        std::chrono::milliseconds timeout);
  // Takes over an already connected stream socket, e.g. one end of a
  // socketpair that replays recorded server bytes. On failure the caller
  // still owns `fd`.
  static base::Result<std::unique_ptr<NetConn>> Adopt(int fd, std::string peer);

  // Makes the connection the client side of a TLS stream for `serverName`.
  // The handshake runs on the first read or write, or in Handshake().
  base::Error StartTLS(const std::string& serverName);
  base::Error Handshake();

  // Reads at most `n` bytes; 0 bytes means the peer closed the stream.
  base::Result<size_t> Read(char* buf, size_t n);
  base::Error Write(std::string_view data);

  // A zero time point removes the deadline.
  void SetDeadline(base::Clock::time_point deadline);
  // A read or write that waits longer than `limit` for the socket fails with
  // a time-out; zero: no limit. Returns the previous limit.
  base::Clock::duration SetStallLimit(base::Clock::duration limit);
  base::Error Close();

 private:
  NetConn(base::UniqueFd fd, base::UniqueFd wakeFd, std::string peer);
  // Waits until the socket is ready for `events` or the deadline passes.
  base::Error waitReady(short events, const char* op);
  base::Error tlsError(int ret, const char* op, bool* retry);
  size_t takeDecrypted(char* buf, size_t n, size_t got);

  base::UniqueFd fd_;
  base::UniqueFd wakeFd_;  // eventfd, signalled when the deadline moves
  std::string peer_;
  base::UniqueHandle<SSL_CTX, SSL_CTX_free> ctx_;
  base::UniqueHandle<SSL, SSL_free> ssl_;  // freed before ctx_
  std::atomic<bool> closed_{false};
  base::Mutex mu_;  // the deadline is moved from other threads
  base::Clock::time_point deadline_ GUARDED_BY(mu_){};
  base::Clock::duration stallLimit_ GUARDED_BY(mu_){};
  bool polling_ GUARDED_BY(mu_) = false;  // a thread is blocked in poll
};

}  // namespace imapclient
