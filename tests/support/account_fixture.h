#pragma once

// A fixture base for tests of the built binary against the real servers: each
// test gets an account of its own on the shared server and a temporary
// directory for its configuration file and its resume-point file. As with
// ServerTest, TEST_P tests run against each server, TEST_F tests against
// Dovecot alone.

#include <string>
#include <vector>

#include "imap_server.h"
#include "server_test.h"
#include "temp_dir.h"

namespace testsupport {

class AccountFixture : public ServerTest {
 protected:
  // `prefix` starts the name of the temporary directory.
  explicit AccountFixture(const std::string& prefix = "quorbit-account") : dir_(prefix) {}

  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    account_ = server_->NewAccount();
  }

  std::string ConfigPath() const { return dir_.PathOf("config.yaml"); }
  std::string StatePath() const { return dir_.PathOf("state.json"); }

  // Writes the configuration file at ConfigPath() for this test's account,
  // with the resume point at StatePath().
  void WriteConfig(const std::vector<std::string>& mailboxes,
                   IMAPServer::Mode mode = IMAPServer::Mode::kPlain) const {
    WriteConfigFor(account_, mailboxes, mode);
  }
  // The same for another account, e.g. one with a wrong password.
  void WriteConfigFor(const IMAPServer::Account& account, const std::vector<std::string>& mailboxes,
                      IMAPServer::Mode mode = IMAPServer::Mode::kPlain) const {
    server_->WriteQuorbitConfig(ConfigPath(), account, mode, mailboxes, StatePath());
  }

  IMAPServer::Account account_;
  TempDir dir_;
};

}  // namespace testsupport
