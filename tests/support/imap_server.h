#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A real IMAP server started by the tests on 127.0.0.1 in a throw-away
// directory: a plain port (with STARTTLS) and an implicit-TLS port with a
// certificate from the test CA, IDLE and CONDSTORE. What differs between the
// servers is behind the virtual functions; the setup helpers speak plain
// IMAP and work with any of them.
class ImapServer {
 public:
  struct Account {
    std::string user;
    std::string password;
  };
  enum class Mode { Plain, StartTLS, TLS };

  virtual ~ImapServer() = default;
  ImapServer(const ImapServer&) = delete;
  ImapServer& operator=(const ImapServer&) = delete;

  virtual std::string Name() const = 0;  // "Dovecot", "Cyrus"
  std::string Host() const { return "127.0.0.1"; }
  int PlainPort() const { return plainPort_; }  // STARTTLS offered
  int TlsPort() const { return tlsPort_; }
  // The CA that signed the server certificate; tests point SSL_CERT_FILE at it.
  const std::string& CaFile() const { return caFile_; }
  const std::string& RootDir() const { return root_; }

  // A new user with its own empty INBOX, so tests do not see each other's mail.
  virtual Account NewAccount(const std::string& password = "secret") = 0;
  // The full name of a personal mailbox `name` beside or below INBOX, as
  // this server wants it created and selected.
  virtual std::string PersonalMailbox(const std::string& name) const = 0;
  // Ends the user's open IMAP sessions as a server restart or network
  // failure would; empty on success, else what went wrong.
  virtual std::string DropConnections(const Account& account) = 0;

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

  // Writes a quorbit configuration file (mode 0600) for `account` and returns
  // its path.
  std::string WriteQuorbitConfig(const std::string& path, const Account& account, Mode mode,
                                 const std::vector<std::string>& mailboxes,
                                 const std::string& stateFile) const;

 protected:
  ImapServer() = default;
  // Makes the throw-away directory and picks two free ports.
  std::string Prepare(const char* prefix);
  // Waits until the plain port greets as this server; false after `seconds`
  // or when another server answers.
  bool WaitForGreeting(int seconds) const;
  // Stops the server whose main process id is in `pidFile` with SIGTERM and
  // waits for it to go.
  static void StopByPidFile(const std::string& pidFile);
  // Removes the directory unless QUORBIT_KEEP_SERVERS asks to keep it for a look.
  void RemoveRoot();

  std::string root_;
  std::string caFile_;
  int plainPort_ = 0;
  int tlsPort_ = 0;
};

// The whole text of a file, empty when it cannot be read.
std::string ReadTextFile(const std::string& path);

// The servers the end-to-end tests run against, for value-parameterised
// tests; the name appears in the test names.
enum class ServerKind { Dovecot, Cyrus };
std::string ServerKindName(ServerKind kind);
// The kind's server, started once per test program; null (with the reason in
// `error`) when it cannot start.
ImapServer* SharedServer(ServerKind kind, std::string* error);

}  // namespace testsupport
