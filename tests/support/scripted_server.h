#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "base/unique_handle.h"

namespace testsupport {

// A fake IMAP server on 127.0.0.1 with an ephemeral port that plays a script
// against the client, on a background thread: lines it expects from the
// client and lines it sends back, with faults (close, stall, raw bytes).
//
// Expected lines are compared whole, without CR LF. In an expected line
// "{tag}" matches any tag and remembers it, "{any}" matches any text; in a
// sent line "{tag}" is replaced by the tag remembered last. ExpectRegex takes
// an ECMAScript regular expression whose first group, if any, is remembered
// as the tag.
//
// The script of one connection ends with the connection kept open and
// drained until the client closes it; NextConnection() starts the script of
// the next accepted connection.
//
// A test that runs the built binary against it:
//
//   ScriptedServer server;
//   server.Send("* OK ready")
//       .Expect("{tag} LOGIN {any}").Send("{tag} OK")
//       .Expect("{tag} SELECT \"INBOX\"{any}").Send("{tag} OK")
//       .Close();
//   server.Start();
//   ... write a config with host(), port(), insecure_plaintext; run the binary ...
//   EXPECT_THAT(server.Finish(), IsEmpty());
class ScriptedServer {
 public:
  struct Options {
    bool implicitTLS = false;  // TLS from the first byte
    std::string certFile;      // server certificate and key for TLS and StartTLS;
    std::string keyFile;       // the shared test files when empty
  };

  ScriptedServer();
  explicit ScriptedServer(Options options);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }

  // Script steps; add them before Start().
  ScriptedServer& Send(const std::string& line);  // the line and CR LF
  ScriptedServer& SendRaw(const std::string& bytes);
  // `bytes` sent `count` times, without building the whole in memory.
  ScriptedServer& SendRepeated(const std::string& bytes, size_t count);
  ScriptedServer& Expect(const std::string& line);
  ScriptedServer& ExpectRegex(const std::string& pattern);
  ScriptedServer& ExpectLiteral(const std::string& data);  // exactly these bytes
  // As many bytes of any content as the last received line announced ("{n}").
  ScriptedServer& ExpectAnnouncedLiteral();
  ScriptedServer& StartTLS();                     // server side of a TLS handshake
  ScriptedServer& Close();                        // close the connection now
  ScriptedServer& Stall();                        // answer nothing more until the client closes
  ScriptedServer& Mark(const std::string& name);  // lets a test wait for this point
  ScriptedServer& Run(std::function<void()> action);
  ScriptedServer& NextConnection();

  // Starts serving on a background thread.
  void Start();
  // Blocks until the step Mark(name) has been reached, at most `timeout`.
  bool WaitMark(const std::string& name,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until every connection's script has run and the client has closed
  // the last one (at most `timeout`), and returns the mismatches; empty means
  // the client did exactly what the script expected.
  std::vector<std::string> Finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything the client sent, one entry per line, across connections.
  std::vector<std::string> Received() const;
  // How many connections were accepted so far.
  int Accepted() const;

 private:
  struct Step {
    enum Kind {
      kSend,
      kSendRepeated,
      kExpect,
      kExpectRegex,
      kExpectLiteral,
      kExpectAnnouncedLiteral,
      kStartTLS,
      kClose,
      kStall,
      kMark,
      kRun
    };
    Kind kind;
    std::string text;
    std::function<void()> action;
    size_t count = 1;
  };
  class Stream;

  void serve();
  bool runScript(const std::vector<Step>& script, Stream& stream, size_t connection);
  void fail(const std::string& message);
  void drain(Stream& stream);

  Options options_;
  base::UniqueFd listenFd_;
  int port_ = 0;
  base::UniqueHandle<SSL_CTX, SSL_CTX_free> tls_;
  std::vector<std::vector<Step>> scripts_{1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;
  std::vector<std::string> received_;
  std::set<std::string> marks_;
  int accepted_ = 0;
  int activeFd_ = -1;
  bool finished_ = false;
  bool stopping_ = false;
  std::string tag_;
};

}  // namespace testsupport
