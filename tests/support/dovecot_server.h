#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A real Dovecot 2.3 on 127.0.0.1 in a throw-away directory: a plain port
// (with STARTTLS) and an implicit-TLS port with a certificate from the test
// CA, a maildir per user, IDLE, CONDSTORE and NOTIFY.
class DovecotServer {
 public:
  struct Account {
    std::string user;
    std::string password;
  };

  // Starts Dovecot once per test program; later calls return the same
  // server. Null (with the reason in `error`) when it cannot start.
  static DovecotServer* Shared(std::string* error = nullptr);

  ~DovecotServer();  // stops it by the pid in its base_dir
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int plainPort() const { return plainPort_; }  // STARTTLS offered
  int tlsPort() const { return tlsPort_; }      // implicit TLS, also on 127.0.0.2
  // The CA that signed the server certificate; tests point SSL_CERT_FILE at it.
  const std::string& caFile() const { return caFile_; }
  const std::string& rootDir() const { return root_; }

  // A new user with its own empty INBOX, so tests do not see each other's mail.
  Account NewAccount(const std::string& password = "secret");

  // Plain-text IMAP helpers for test setup; they return an empty string on
  // success, else what went wrong.
  std::string CreateMailbox(const Account& account, const std::string& mailbox);
  std::string AppendMessage(const Account& account, const std::string& mailbox,
                            const std::string& message);
  // Many messages over one connection.
  std::string AppendMessages(const Account& account, const std::string& mailbox,
                             const std::vector<std::string>& messages);
  // Runs LOGIN, then each command (no literals), then LOGOUT; returns the
  // whole exchange's server lines, or an error text starting with "error: ".
  std::string Exchange(const Account& account, const std::vector<std::string>& commands);

  enum class Mode { Plain, StartTLS, TLS };
  // Writes a quorbit configuration file (mode 0600) for `account` and returns
  // its path.
  std::string WriteQuorbitConfig(const std::string& path, const Account& account, Mode mode,
                                 const std::vector<std::string>& mailboxes,
                                 const std::string& stateFile) const;

 private:
  DovecotServer() = default;
  std::string start();
  void stop();

  std::string root_;
  std::string caFile_;
  int plainPort_ = 0;
  int tlsPort_ = 0;
  int nextAccount_ = 0;
};

}  // namespace testsupport
