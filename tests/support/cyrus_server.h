#pragma once

#include <memory>
#include <string>

#include "imap_server.h"

namespace testsupport {

// A real Cyrus IMAP 3.6 from Debian's packages, unpacked into the build tree
// (it cannot be installed beside Dovecot) and run from a copy in the
// server's own directory, with idled for IDLE. Its syslog messages go to
// cyrus.log there. It keeps
// Debian's namespace: personal mailboxes below INBOX with "." between the
// levels. Logins are not checked; an administrator account creates each
// user's INBOX.
class CyrusServer : public IMAPServer {
 public:
  // One attempt to start a new server; null with the reason in `error`.
  static std::unique_ptr<IMAPServer> Launch(std::string& error,
                                            const BeforeStart& beforeStart = nullptr);

  ~CyrusServer() override;  // stops the master process

  std::string Name() const override { return "Cyrus"; }
  Account NewAccount(const std::string& password = "secret") override;
  std::string PersonalMailbox(const std::string& name) const override { return "INBOX." + name; }
  std::string DropConnections(const Account& account) override;

 private:
  CyrusServer() = default;
  std::string start(const BeforeStart& beforeStart);

  int nextAccount_ = 0;
};

}  // namespace testsupport
