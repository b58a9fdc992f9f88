#include "imapclient/net_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/ignore.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/system_error.h"
#include "base/unique_handle.h"

namespace imapclient {

const base::Error ErrTimeout = base::Error::New("i/o timeout");
const base::Error ErrEOF = base::Error::New("EOF");

namespace {

constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;
// What OpenSSL reads from the socket at once when reading ahead.
constexpr size_t kTLSReadBufferBytes = 256 << 10;

std::string stripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

void enableKeepAlive(int fd) {
  int on = 1;
  int idle = kKeepAliveIdleSeconds;
  int interval = kKeepAliveIntervalSeconds;
  int probes = kKeepAliveProbes;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  // Command lines are small and answered one at a time; do not let them wait.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Connects one resolved address; returns the socket or an error text. A byte
// on `wakeFd` (the context ended) gives up at once.
base::Result<base::UniqueFd> connectOne(const addrinfo* ai, base::Clock::time_point deadline,
                                        const base::Context& ctx, int wakeFd) {
  base::UniqueFd fd(
      socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd) return base::SystemError("socket");
  if (connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return base::SystemError("connect");
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
    if (left.count() <= 0) return base::Error::WithCause("connect: i/o timeout", ErrTimeout);
    pollfd p[2] = {{fd.Get(), POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SystemError("poll");
    if (p[0].revents == 0) {
      if (!ctx.Done()) continue;
      return base::Error::WithCause(fmt::format("connect: {}", ctx.Err()), ctx.Err());
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return base::SystemError("connect", soErr);
    return fd;
  }
}

std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return fmt::format("[{}]:{}", host, port);
}

// OpenSSL writes to the socket with write(2): a peer that has gone would
// raise SIGPIPE and end the process. The process writes to sockets and
// pipes only where it checks the result, so the signal is ignored once for
// the whole process rather than blocked around every TLS call (two system
// calls each). A handler someone installed is left alone; children start
// with every signal at its default (base::ChildProcess).
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Fails only for a signal number that does not exist.
    [[maybe_unused]] const int rc = sigaction(SIGPIPE, &ignore, nullptr);
  });
}

std::string openSSLErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

}  // namespace

NetConn::NetConn(base::UniqueFd fd, base::UniqueFd wakeFd, std::string peer)
    : fd_(std::move(fd)), wakeFd_(std::move(wakeFd)), peer_(std::move(peer)) {}

NetConn::~NetConn() {
  base::Ignore(Close(),
               "a destructor has no caller to tell; a connection closed before only says so "
               "again here, and the descriptor is released either way");
}

base::Result<std::unique_ptr<NetConn>> NetConn::DialTCP(const base::Context& ctx,
                                                        const std::string& host, int port,
                                                        std::chrono::milliseconds timeout) {
  auto deadline = base::Clock::now() + timeout;
  // Signalled when ctx ends, so that a connect that hangs gives up at once;
  // afterwards it serves the connection's deadline changes.
  base::UniqueFd wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd) return base::SystemError("eventfd");
  const int wake = wakeFd.Get();
  // Stops on every return, before wakeFd (declared earlier) closes.
  auto waking = base::AfterFunc(ctx, [wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto ignored = write(wake, &one, sizeof one);
  });
  std::string name = stripBrackets(host);
  std::string service = std::to_string(port);
  std::string address = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return base::Errorf("lookup {}: {}", name, gai_strerror(rc));
  const base::UniqueHandle<addrinfo, freeaddrinfo> list(found);
  base::Error last;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(ai, deadline, ctx, wake);
    if (!fd.Ok()) {
      last = base::Wrap(fmt::format("dial tcp {}", addressText(ai->ai_addr)), fd.Err());
      if (ctx.Done()) break;
      continue;
    }
    std::string peer = addressText(ai->ai_addr);
    enableKeepAlive(fd->Get());
    waking.Stop();
    uint64_t drained;
    [[maybe_unused]] auto ignored = read(wake, &drained, sizeof drained);
    return std::unique_ptr<NetConn>(new NetConn(std::move(*fd), std::move(wakeFd), peer));
  }
  if (!last) last = base::Errorf("dial tcp {}: no address", address);
  return last;
}

base::Result<std::unique_ptr<NetConn>> NetConn::Adopt(int fd, std::string peer) {
  base::UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return base::SystemError("eventfd");
  return std::unique_ptr<NetConn>(
      new NetConn(base::UniqueFd(fd), std::move(wake), std::move(peer)));
}

base::Error NetConn::StartTLS(const std::string& serverName) {
  if (closed_) return base::Error::New("use of closed network connection");
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (ctx_ == nullptr) return base::Errorf("tls: {}", openSSLErrors());
  // Each setting below is part of the check of the server: one that does
  // not take would let the connection go on less checked, so it fails.
  if (SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION) != 1) {
    return base::Errorf("tls: set the lowest version: {}", openSSLErrors());
  }
  // The system's trusted roots; SSL_CERT_FILE and SSL_CERT_DIR are honoured.
  if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) {
    return base::Errorf("tls: load the trusted roots: {}", openSSLErrors());
  }
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  ssl_.reset(SSL_new(ctx_.get()));
  if (ssl_ == nullptr) return base::Errorf("tls: {}", openSSLErrors());
  if (SSL_set_fd(ssl_.get(), fd_.Get()) != 1) return base::Errorf("tls: {}", openSSLErrors());
  SSL_set_connect_state(ssl_.get());
  // Several records per read(2): a body arrives in records of a few KB.
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_default_read_buffer_len(ssl_.get(), kTLSReadBufferBytes);
  ignoreSigpipeOnce();
  std::string name = stripBrackets(serverName);
  in6_addr probe{};
  bool ipLiteral = inet_pton(AF_INET, name.c_str(), &probe) == 1 ||
                   inet_pton(AF_INET6, name.c_str(), &probe) == 1;
  const bool named =
      !name.empty() &&
      (ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name.c_str()) == 1
                 : SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) == 1 &&
                       SSL_set1_host(ssl_.get(), name.c_str()) == 1);
  if (!named) {
    const std::string reason = openSSLErrors();
    return base::Errorf("tls: cannot check the certificate for the name {}{}", base::Quote(name),
                        reason.empty() ? "" : ": " + reason);
  }
  return {};
}

base::Error NetConn::tlsError(int ret, const char* op, bool* retry) {
  *retry = false;
  int code = SSL_get_error(ssl_.get(), ret);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    if (auto err = waitReady(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, op)) return err;
    *retry = true;
    return {};
  }
  long verify = SSL_get_verify_result(ssl_.get());
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return base::Errorf("tls: failed to verify certificate: {}",
                        X509_verify_cert_error_string(verify));
  }
  if (code == SSL_ERROR_SYSCALL) {
    int err = errno;
    std::string more = openSSLErrors();
    if (!more.empty()) return base::Errorf("{} tls {}: {}", op, peer_, more);
    if (err == 0) return base::Errorf("{} tls {}: unexpected EOF", op, peer_);
    return base::SystemError(fmt::format("{} tls {}", op, peer_), err);
  }
  std::string more = openSSLErrors();
  return base::Errorf("{} tls {}: {}", op, peer_, more.empty() ? "TLS failure" : more);
}

base::Error NetConn::Handshake() {
  if (ssl_ == nullptr) return {};
  for (;;) {
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl_.get());
    if (ret == 1) return {};
    bool retry = false;
    if (auto err = tlsError(ret, "handshake", &retry)) return err;
  }
}

base::Error NetConn::waitReady(short events, const char* op) {
  const auto waitStart = base::Clock::now();
  for (;;) {
    base::Clock::time_point deadline;
    {
      base::MutexLock lock(mu_);
      deadline = deadline_;
      if (stallLimit_ > base::Clock::duration::zero()) {
        const auto stalled = waitStart + stallLimit_;
        if (deadline == base::Clock::time_point{} || stalled < deadline) deadline = stalled;
      }
      polling_ = true;
    }
    const auto pollingDone = base::OnScopeExit([this] {
      base::MutexLock lock(mu_);
      polling_ = false;
    });
    int timeoutMs = -1;
    if (deadline != base::Clock::time_point{}) {
      auto left = deadline - base::Clock::now();
      if (left <= base::Clock::duration::zero()) {
        return base::Error::WithCause(fmt::format("{} tcp {}: i/o timeout", op, peer_), ErrTimeout);
      }
      // Round up so the poll does not return a moment before the deadline.
      timeoutMs =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
    }
    pollfd fds[2] = {{fd_.Get(), events, 0}, {wakeFd_.Get(), POLLIN, 0}};
    int n = poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;  // before formatting, which may change it
      return base::SystemError(fmt::format("{} tcp {}: poll", op, peer_), err);
    }
    if (fds[1].revents & POLLIN) {
      uint64_t drained;
      [[maybe_unused]] auto ignored = read(wakeFd_.Get(), &drained, sizeof drained);
      continue;  // the deadline moved; look at it again
    }
    if (fds[0].revents != 0) return {};
  }
}

base::Result<size_t> NetConn::Read(char* buf, size_t n) {
  if (closed_) return base::Error::New("read: use of closed network connection");
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (deadline_ != base::Clock::time_point{} && base::Clock::now() >= deadline_) {
        return base::Error::WithCause(fmt::format("read tcp {}: i/o timeout", peer_), ErrTimeout);
      }
    }
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int ret = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (ret > 0) return takeDecrypted(buf, n, static_cast<size_t>(ret));
      if (SSL_get_error(ssl_.get(), ret) == SSL_ERROR_ZERO_RETURN) return size_t{0};
      bool retry = false;
      if (auto err = tlsError(ret, "read", &retry)) return err;
      continue;
    }
    ssize_t got = recv(fd_.Get(), buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;  // before formatting, which may change it
      return base::SystemError(fmt::format("read tcp {}", peer_), err);
    }
    if (auto err = waitReady(POLLIN, "read")) return err;
  }
}

// The records OpenSSL already holds decrypted, after the `got` bytes one
// SSL_read gave, up to `n`: one call hands on what one read(2) brought.
size_t NetConn::takeDecrypted(char* buf, size_t n, size_t got) {
  while (got < n && SSL_pending(ssl_.get()) > 0) {
    const int more =
        SSL_read(ssl_.get(), buf + got, static_cast<int>(std::min<size_t>(n - got, 1 << 30)));
    if (more <= 0) {
      // Whatever stopped it shows again at the next read, after these bytes.
      ERR_clear_error();
      break;
    }
    got += static_cast<size_t>(more);
  }
  return got;
}

base::Error NetConn::Write(std::string_view data) {
  if (closed_) return base::Error::New("write: use of closed network connection");
  while (!data.empty()) {
    {
      base::MutexLock lock(mu_);
      if (deadline_ != base::Clock::time_point{} && base::Clock::now() >= deadline_) {
        return base::Error::WithCause(fmt::format("write tcp {}: i/o timeout", peer_), ErrTimeout);
      }
    }
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
      const int ret = SSL_write(ssl_.get(), data.data(), chunk);
      if (ret > 0) {
        data.remove_prefix(static_cast<size_t>(ret));
        continue;
      }
      bool retry = false;
      if (auto err = tlsError(ret, "write", &retry)) return err;
      continue;
    }
    ssize_t sent = send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;  // before formatting, which may change it
      return base::SystemError(fmt::format("write tcp {}", peer_), err);
    }
    if (auto err = waitReady(POLLOUT, "write")) return err;
  }
  return {};
}

base::Clock::duration NetConn::SetStallLimit(base::Clock::duration limit) {
  base::MutexLock lock(mu_);
  return std::exchange(stallLimit_, limit);
}

void NetConn::SetDeadline(base::Clock::time_point deadline) {
  int wake;
  {
    base::MutexLock lock(mu_);
    if (deadline_ == deadline) return;
    deadline_ = deadline;
    // Only a thread blocked in poll needs waking; the others look at the
    // deadline before they block.
    if (closed_ || !polling_) return;
    // Read under the lock: Close gives the descriptor up only after it
    // marked the connection closed.
    wake = wakeFd_.Get();
  }
  uint64_t one = 1;
  [[maybe_unused]] auto ignored = write(wake, &one, sizeof one);
}

base::Error NetConn::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::Error::New("close: use of closed network connection");
    closed_ = true;
  }
  ssl_.reset();
  ctx_.reset();
  wakeFd_.Reset();
  return fd_.Close();
}

}  // namespace imapclient
