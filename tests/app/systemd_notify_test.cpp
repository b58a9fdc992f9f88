/*
 * Checks the notifier end to end over real Unix datagram sockets. Each delivery test binds a
 * notifySocket first, because a datagram to an unbound address fails, then sends through
 * app::systemdNotifier and compares the queued datagrams in order. The fixture supplies a fresh
 * folder for path sockets, and the listener must be destroyed before that folder is removed.
 * Errors convert to true on failure, so EXPECT_FALSE around a send means it succeeded.
 */
#include "app/systemd_notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A datagram socket standing in for systemd's notification socket.
class notifySocket {
 public:
  // `address` as $NOTIFY_SOCKET would hold it: a path or "@name".
  explicit notifySocket(std::string address) : address_(std::move(address)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The '@' is copied too, and the next line turns it into the NUL byte that marks an abstract
    // address. The address must be non-empty and fit in sun_path.
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    if (address_[0] == '@') addr.sun_path[0] = '\0';
    // An abstract name is every byte up to the given length, so passing sizeof addr would add
    // trailing zeros to it. "@ab" counts 3 bytes after the offset of sun_path.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~notifySocket() {
    if (fd_ >= 0) close(fd_);
    // An abstract name vanishes with its socket, but a path stays on disk and would make the
    // fixture's rmdir fail.
    if (address_[0] == '/') unlink(address_.c_str());
  }

  bool bound() const { return bound_; }
  const std::string& address() const { return address_; }

  // Every datagram that has arrived, each as one string; waits briefly for the first.
  std::vector<std::string> received() const {
    std::vector<std::string> datagrams;
    pollfd pfd{fd_, POLLIN, 0};
    int timeoutMs = 5000;
    while (poll(&pfd, 1, timeoutMs) == 1) {
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      datagrams.emplace_back(buf, static_cast<size_t>(n));
      // After the first datagram, polling just drains what is already queued; the five-second wait
      // is spent in full only when nothing arrives.
      timeoutMs = 0;
    }
    return datagrams;
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

class SystemdNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorbit-notify-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { rmdir(dir_.c_str()); }

  std::string dir_;
};

TEST_F(SystemdNotify, SendsEachStateAsOneDatagram) {
  const std::vector<std::string> addresses = {
      dir_ + "/notify",
      "@quorbit-notify-test-" + std::to_string(getpid()),
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    notifySocket listener(address);
    ASSERT_TRUE(listener.bound());
    const app::systemdNotifier notifier(address);
    ASSERT_TRUE(notifier.Enabled());

    EXPECT_FALSE(notifier.Status("scanning INBOX"));
    EXPECT_FALSE(notifier.Ready());
    EXPECT_FALSE(notifier.Status("watching 2 mailboxes"));
    EXPECT_FALSE(notifier.Stopping());

    EXPECT_THAT(listener.received(),
                ::testing::ElementsAre("STATUS=scanning INBOX", "READY=1",
                                       "STATUS=watching 2 mailboxes", "STOPPING=1"));
  }
}

TEST_F(SystemdNotify, StatusStaysOneLine) {
  notifySocket listener(dir_ + "/notify");
  ASSERT_TRUE(listener.bound());
  // Each line break character becomes one space, so the trailing CR LF leaves two. A raw newline
  // would start another assignment in the datagram.
  EXPECT_FALSE(app::systemdNotifier(listener.address()).Status("scanning\nINBOX\r\n"));
  EXPECT_THAT(listener.received(), ::testing::ElementsAre("STATUS=scanning INBOX  "));
}

TEST_F(SystemdNotify, AddressComesFromEnvironment) {
  notifySocket listener(dir_ + "/notify");
  ASSERT_TRUE(listener.bound());

  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(app::systemdNotifier::FromEnvironment().Enabled());
  setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(app::systemdNotifier::FromEnvironment().Enabled());
  // Disabled means success without sending anything.
  EXPECT_FALSE(app::systemdNotifier::FromEnvironment().Ready());

  setenv("NOTIFY_SOCKET", listener.address().c_str(), 1);
  const auto notifier = app::systemdNotifier::FromEnvironment();
  // Gone before the send, so the notifier must already have kept the address it read.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(notifier.Enabled());
  EXPECT_FALSE(notifier.Ready());
  EXPECT_THAT(listener.received(), ::testing::ElementsAre("READY=1"));
}

TEST_F(SystemdNotify, BadAddressesAreErrors) {
  struct Case {
    std::string address;
    std::string error;
  };
  // The last address has 201 bytes, more than the 108 of sun_path on Linux. Its expected text
  // stops at the slash because messages are compared by prefix.
  const std::vector<Case> cases = {
      {dir_ + "/nobody-listens", "notify systemd: send: No such file or directory"},
      {"relative/notify", "notify systemd: unsupported socket address relative/notify"},
      {"/" + std::string(200, 'x'), "notify systemd: socket address too long: /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const base::Error err = app::systemdNotifier(c.address).Ready();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.error));
  }
}

}  // namespace
