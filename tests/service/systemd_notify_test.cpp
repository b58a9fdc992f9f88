/*
 * Sends service states through a notifier to a listening socket in the same process and compares
 * the texts that arrive, in order. The notifier's calls return an error that converts to true on
 * failure, so EXPECT_FALSE here means success. The address is passed directly or taken from
 * NOTIFY_SOCKET.
 */
#include "service/systemd_notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "notify_socket.h"
#include "temp_dir.h"

namespace {

class SystemdNotify : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"quorbit-notify"};
};

TEST_F(SystemdNotify, SendsEachStateAsOneDatagram) {
  // One address is a path in the file system, the other starts with "@" for Linux's abstract
  // namespace. Abstract names are outside the temporary directory, so the process ID keeps
  // parallel runs apart.
  const std::vector<std::string> addresses = {
      dir_.PathOf("notify"),
      "@quorbit-notify-test-" + std::to_string(getpid()),
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    testsupport::NotifySocket listener(address);
    ASSERT_TRUE(listener.Bound());
    const service::SystemdNotifier notifier(address);
    ASSERT_TRUE(notifier.Enabled());

    EXPECT_FALSE(notifier.Status("scanning INBOX"));
    EXPECT_FALSE(notifier.Ready());
    EXPECT_FALSE(notifier.Status("watching 2 mailboxes"));
    EXPECT_FALSE(notifier.Stopping());

    EXPECT_THAT(listener.Received(),
                ::testing::ElementsAre("STATUS=scanning INBOX", "READY=1",
                                       "STATUS=watching 2 mailboxes", "STOPPING=1"));
  }
}

TEST_F(SystemdNotify, StatusStaysOneLine) {
  testsupport::NotifySocket listener(dir_.PathOf("notify"));
  ASSERT_TRUE(listener.Bound());
  // In the notify protocol a newline starts another assignment, so CR and LF each become one
  // space; the final "\r\n" therefore leaves two.
  EXPECT_FALSE(service::SystemdNotifier(listener.Address()).Status("scanning\nINBOX\r\n"));
  EXPECT_THAT(listener.Received(), ::testing::ElementsAre("STATUS=scanning INBOX  "));
}

TEST_F(SystemdNotify, AddressComesFromEnvironment) {
  testsupport::NotifySocket listener(dir_.PathOf("notify"));
  ASSERT_TRUE(listener.Bound());

  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(service::SystemdNotifier::FromEnvironment().Enabled());
  setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(service::SystemdNotifier::FromEnvironment().Enabled());
  // Disabled means success without sending anything.
  EXPECT_FALSE(service::SystemdNotifier::FromEnvironment().Ready());

  setenv("NOTIFY_SOCKET", listener.Address().c_str(), 1);
  const auto notifier = service::SystemdNotifier::FromEnvironment();
  // The notifier must have kept the address by now, as the variable is gone before it sends.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(notifier.Enabled());
  EXPECT_FALSE(notifier.Ready());
  EXPECT_THAT(listener.Received(), ::testing::ElementsAre("READY=1"));
}

TEST_F(SystemdNotify, BadAddressesAreErrors) {
  struct Case {
    std::string address;
    std::string error;
  };
  // The last path has 201 characters, while a Unix socket address on Linux holds 108 bytes.
  const std::vector<Case> cases = {
      {dir_.PathOf("nobody-listens"), "notify systemd: send: No such file or directory"},
      {"relative/notify", "notify systemd: unsupported socket address relative/notify"},
      {"/" + std::string(200, 'x'), "notify systemd: socket address too long: /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const base::Error err = service::SystemdNotifier(c.address).Ready();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.error));
  }
}

}  // namespace
