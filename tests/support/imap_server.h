#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/child_process.h"

namespace testsupport {

// A real IMAP server started by the tests on 127.0.0.1 in a throw-away
// directory: a plain port (with STARTTLS) and an implicit-TLS port with a
// certificate from the test CA, IDLE and CONDSTORE. What differs between the
// servers is behind the virtual functions; the setup helpers speak plain
// IMAP and work with any of them.
class IMAPServer {
 public:
  struct Account {
    std::string user;
    std::string password;
  };
  enum class Mode { kPlain, kStartTLS, kTLS };
  // Runs just before the server's main process starts, its directory and
  // ports ready: tests of a failing start break something here.
  using BeforeStart = std::function<void(const IMAPServer&)>;

  virtual ~IMAPServer() = default;
  IMAPServer(const IMAPServer&) = delete;
  IMAPServer& operator=(const IMAPServer&) = delete;

  virtual std::string Name() const = 0;  // "Dovecot", "Cyrus"
  std::string Host() const { return "127.0.0.1"; }
  int PlainPort() const { return plainPort_; }  // STARTTLS offered
  int TLSPort() const { return tlsPort_; }
  // The CA that signed the server certificate; tests point SSL_CERT_FILE at it.
  const std::string& CAFile() const { return caFile_; }
  const std::string& RootDir() const { return root_; }
  // The server's main process, a child of the test program; -1 once stopped.
  pid_t MainPid() const { return main_.Pid(); }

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
  IMAPServer() = default;
  // Makes the throw-away directory, which any user may enter, and picks two
  // free ports.
  std::string Prepare(const char* prefix);
  // Starts the main process in the foreground, so that its end is seen at
  // once, with its output in start.log; `env` ("NAME=value") adds to the
  // test program's environment.
  std::string StartMain(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // Waits until the plain port greets as this server and returns empty.
  // Otherwise stops the server and returns why, with the tails of its
  // output and log: at once when the main process ends or the log shows a
  // failure, after `seconds` when it hangs.
  std::string AwaitGreeting(int seconds);
  // Stops the main process with SIGTERM and collects it; when it has not
  // gone after `grace`, kills its process group.
  void StopMain(std::chrono::seconds grace = std::chrono::seconds(10));
  // Removes the directory unless QUORBIT_KEEP_SERVERS asks to keep it for a look.
  void RemoveRoot();

  std::string root_;
  std::string caFile_;
  int plainPort_ = 0;
  int tlsPort_ = 0;
  base::ChildProcess main_;
  // Where the server logs, and what marks a line there that tells it failed.
  std::string logFile_;
  std::vector<std::string> failureMarks_;

 private:
  std::string mainEnded();
  std::string loggedFailure() const;
  std::string report(const std::string& reason) const;
};

// The whole text of a file, empty when it cannot be read.
std::string ReadTextFile(const std::string& path);

// The servers the end-to-end tests run against, for value-parameterised
// tests; the name appears in the test names.
enum class ServerKind { kDovecot, kCyrus };
std::string ServerKindName(ServerKind kind);
// The kind's server, started once per test program; null (with the reason in
// `error`) when it cannot start.
IMAPServer* SharedServer(ServerKind kind, std::string* error);

}  // namespace testsupport
