/*
 * Carries the parts of a test IMAP server that do not depend on the product: directory and ports,
 * process start, readiness check, shutdown, and mail setup over a plain connection. A derived
 * class calls Prepare(), sets logFile_ and failureMarks_, writes its configuration, then calls
 * StartMain() and AwaitGreeting(); StopMain() and RemoveRoot() undo this in that order. Most
 * functions report failure as a non-empty text, and report() adds the ends of the output and log
 * files to start failures. The setup helpers each open their own RawSession, so they share no
 * connection state.
 */
#include "imap_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/ignore.h"
#include "base/unique_fd.h"
#include "loopback_listener.h"
#include "tls_files.h"

namespace testsupport {

namespace {

// Binds to port 0, lets the kernel choose, and reads the choice back with getsockname. The socket
// closes on return, so the port is free for the server but also for others until the server binds
// it; AwaitGreeting checks who answers.
int freePort() {
  const base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The last `count` lines of `text`.
std::string lastLines(const std::string& text, int count) {
  // Walks backwards one newline per line, after stepping over a final one. For "a\nb\nc\n" and a
  // count of 2, `from` goes 6, 5, 3, 1, and the text from index 2, "b\nc\n", is returned. With too
  // few lines the whole text comes back. The test for 0 keeps from - 1 from wrapping around.
  size_t from = text.size();
  if (from > 0 && text[from - 1] == '\n') --from;
  for (int n = 0; n < count; ++n) {
    const size_t newline = from == 0 ? std::string::npos : text.rfind('\n', from - 1);
    if (newline == std::string::npos) return text;
    from = newline;
  }
  return text.substr(from + 1);
}

// A blocking plain-text IMAP exchange for test setup.
class RawSession {
 public:
  std::string Open(int port) {
    fd_.Reset(ConnectToLoopback(port));
    if (!fd_) return std::string("connect: ") + std::strerror(errno);
    // Limits each recv to 10 seconds, so a silent server makes ReadLine fail instead of hanging
    // the test.
    timeval tv{10, 0};
    setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!ReadLine(greeting_)) return "no greeting";
    return "";
  }

  const std::string& Greeting() const { return greeting_; }

  bool Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return; otherwise SIGPIPE could end the test program.
      ssize_t n = ::send(fd_.Get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads byte by byte, so nothing beyond the newline is taken from the socket and no buffer has
  // to be carried to the next call. On false, `line` may hold the start of an unfinished line.
  bool ReadLine(std::string& line) {
    line.clear();
    char c;
    while (recv(fd_.Get(), &c, 1, 0) == 1) {
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line += c;
    }
    return false;
  }

  // Sends one tagged command; collects lines up to its completion.
  std::string Command(const std::string& text, std::string* transcript,
                      const std::string* literal = nullptr) {
    // Tags count up as t1, t2 and so on. The completion is matched with the space included, so "t1
    // " is not found in a line starting with "t10 ".
    std::string tag = fmt::format("t{}", ++seq_);
    if (!Send(tag + " " + text + "\r\n")) return "send failed";
    std::string line;
    if (literal != nullptr) {
      // The server must invite the literal with a "+" line before its bytes are sent. If it
      // refuses the command instead, its answer becomes part of the error.
      if (!ReadLine(line) || line.empty() || line[0] != '+') return "no continuation: " + line;
      if (!Send(*literal + "\r\n")) return "send failed";
    }
    while (ReadLine(line)) {
      if (transcript) *transcript += line + "\n";
      if (line.rfind(tag + " ", 0) == 0) {
        // Only OK counts as success; a NO or BAD line is returned whole, so the caller sees the
        // server's reason.
        if (line.compare(tag.size() + 1, 2, "OK") == 0) return "";
        return line;
      }
    }
    return "connection closed";
  }

 private:
  base::UniqueFd fd_;
  int seq_ = 0;
  std::string greeting_;
};

// Puts a backslash before quotes and backslashes, so a"b becomes "a\"b". Both IMAP quoted strings
// and the double-quoted YAML values in WriteQuorbitConfig accept this form.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The password as a literal, so 8-bit passwords work too.
std::string login(RawSession& session, const IMAPServer::Account& account) {
  return session.Command(
      "LOGIN " + quoted(account.user) + " {" + std::to_string(account.password.size()) + "}",
      nullptr, &account.password);
}

}  // namespace

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string IMAPServer::Prepare(const char* prefix) {
  caFile_ = SharedTLSFiles().caFile;
  // The servers work as other users (Cyrus as nobody, Dovecot's processes as
  // dovecot and nobody), who must reach everything here: /tmp, not $TMPDIR,
  // which may be private to the user running the tests.
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so `pattern` is the real path afterwards. root_ is
  // assigned only on success: an empty root_ tells the destructors that there is nothing to stop
  // or remove.
  if (mkdtemp(pattern.data()) == nullptr) return "mkdtemp " + pattern + ": " + std::strerror(errno);
  root_ = pattern;
  // mkdtemp creates the directory for its owner alone; the servers' other users need to enter it.
  chmod(root_.c_str(), 0755);
  plainPort_ = freePort();
  do {
    // The first socket is already closed, so the kernel may hand out the same port again.
    tlsPort_ = freePort();
  } while (tlsPort_ == plainPort_);
  return "";
}

std::string IMAPServer::StartMain(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env) {
  std::vector<std::string> environment = env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string inherited = *entry;
    // The name keeps its "=", so an inherited LD_PRELOAD=/a is replaced by an added LD_PRELOAD
    // entry, while a variable whose name merely begins the same way is kept. Dropping the
    // inherited entry avoids having the name twice.
    const std::string name = inherited.substr(0, inherited.find('=') + 1);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& added) {
      return added.compare(0, name.size(), name) == 0;
    });
    if (!replaced) environment.push_back(inherited);
  }
  const std::string output = root_ + "/start.log";
  const base::UniqueFd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const base::UniqueFd log(open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!input || !log) return report("cannot open /dev/null or " + output);
  // A process group of its own: Cyrus' master signals its whole group when it
  // shuts down, which must not reach other test programs' servers.
  auto child = base::ChildProcess::Spawn(
      {.path = argv[0],
       .args = argv,
       .environment = environment,
       .fds = {{input.Get(), STDIN_FILENO}, {log.Get(), STDOUT_FILENO}, {log.Get(), STDERR_FILENO}},
       .ownProcessGroup = true});
  if (!child.Ok()) return report("cannot run " + argv[0] + ": " + child.Err().Message());
  main_ = std::move(child.Value());
  return "";
}

std::string IMAPServer::AwaitGreeting(int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  base::UniqueFd probe;
  std::string received;
  std::string reason;
  while (reason.empty()) {
    // Process and log are checked before the deadline, so a real cause is reported in preference
    // to a timeout.
    reason = mainEnded();
    if (reason.empty()) reason = loggedFailure();
    if (!reason.empty()) break;
    if (std::chrono::steady_clock::now() >= until) {
      reason = "no greeting within " + std::to_string(seconds) + " s";
      break;
    }
    // The probe and the bytes received so far survive across rounds, because a greeting may arrive
    // in pieces. Only a new connection starts with an empty buffer.
    if (!probe) {
      received.clear();
      probe.Reset(ConnectToLoopback(plainPort_));
      if (!probe) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
    }
    // Short waits, so that a server that fails behind an open port is
    // noticed by its log.
    pollfd readable{probe.Get(), POLLIN, 0};
    if (poll(&readable, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = recv(probe.Get(), buf, sizeof buf, 0);
    if (n <= 0) {
      // Closed before a greeting: the log or the main process tell why.
      probe.Reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    received.append(buf, static_cast<size_t>(n));
    const size_t end = received.find('\n');
    if (end == std::string::npos) continue;
    const std::string greeting = received.substr(0, end);
    if (greeting.find(Name()) == std::string::npos) {
      // Another test program's server may have taken the port first.
      reason = "another server answers there: " + greeting;
      break;
    }
    // A helper (Cyrus' idled) may have failed while the port greets.
    reason = loggedFailure();
    if (reason.empty()) return "";
  }
  // The server is stopped before report() reads the files, so the quoted tails include what it
  // wrote while shutting down.
  probe.Reset();
  // Nothing of a server that failed is worth a long wait.
  StopMain(std::chrono::seconds(2));
  return report(reason);
}

std::string IMAPServer::mainEnded() {
  if (main_.Pid() <= 0) return "its main process is not running";
  // A wait of zero only polls: an empty result means the process is still running.
  auto ended = main_.WaitFor(std::chrono::milliseconds(0));
  if (!ended.Ok()) return "its main process is gone: " + ended.Err().Message();
  if (!*ended) return "";
  // The process has been collected, so its pid may be reused. Forgetting it here keeps StopMain
  // from signalling a stranger.
  main_ = base::ChildProcess();
  return "its main process " + ended->value().Describe();
}

std::string IMAPServer::loggedFailure() const {
  // Reads the log from the start on each call and returns the first marked line. A log that does
  // not exist yet reads as empty and so counts as no failure.
  std::istringstream log(ReadTextFile(logFile_));
  for (std::string line; std::getline(log, line);) {
    for (const auto& mark : failureMarks_) {
      if (line.find(mark) != std::string::npos) return "its log says: " + line;
    }
  }
  return "";
}

std::string IMAPServer::report(const std::string& reason) const {
  std::string text = Name() + " in " + root_ + " did not come up on port " +
                     std::to_string(plainPort_) + ": " + reason;
  for (const std::string& path : {root_ + "/start.log", logFile_}) {
    const std::string tail = lastLines(ReadTextFile(path), 30);
    text += "\n--- " + path + (tail.empty() ? " (empty) ---" : " ---\n" + tail);
  }
  return text;
}

void IMAPServer::StopMain(std::chrono::seconds grace) {
  // Makes a second call harmless, and keeps the group kill below from being given a pid that is
  // not a real child's.
  if (main_.Pid() <= 0) return;
  base::Ignore(main_.Kill(SIGTERM), "it may have ended already; the wait below tells");
  auto ended = main_.WaitFor(grace);
  // An empty result means the grace period ran out. The negative pid below addresses the process
  // group that StartMain requested for the child.
  if (ended.Ok() && !*ended) {
    // Cyrus' master can hang in its shutdown; its group holds only the
    // processes it started.
    kill(-main_.Pid(), SIGKILL);
  }
  // Reaps it, whatever happened above.
  main_ = base::ChildProcess();
}

void IMAPServer::RemoveRoot() {
  // The variable's mere presence keeps the directory, even when its value is empty.
  if (root_.empty() || std::getenv("QUORBIT_KEEP_SERVERS") != nullptr) return;
  std::error_code ignored;  // a leftover in /tmp harms no later run
  std::filesystem::remove_all(root_, ignored);
}

std::string IMAPServer::Exchange(const Account& account, const std::vector<std::string>& commands) {
  RawSession session;
  if (auto err = session.Open(plainPort_); !err.empty()) return "error: " + err;
  std::string transcript;
  // No transcript is passed for the login, nor for LOGOUT below, so the result holds only the
  // replies to the given commands.
  if (auto err = login(session, account); !err.empty()) {
    return "error: " + err;
  }
  for (const auto& command : commands) {
    // The first failure ends the exchange, and the replies collected so far are dropped in favour
    // of the error.
    if (auto err = session.Command(command, &transcript); !err.empty()) return "error: " + err;
  }
  session.Command("LOGOUT", nullptr);
  return transcript;
}

std::string IMAPServer::CreateMailbox(const Account& account, const std::string& mailbox) {
  std::string result = Exchange(account, {"CREATE " + quoted(mailbox)});
  // Exchange returns server lines on success, so the prefix is what tells an error apart; the
  // lines themselves are not wanted here.
  return result.rfind("error: ", 0) == 0 ? result : "";
}

std::string IMAPServer::AppendMessage(const Account& account, const std::string& mailbox,
                                      const std::string& message) {
  return AppendMessages(account, mailbox, {message});
}

std::string IMAPServer::AppendMessages(const Account& account, const std::string& mailbox,
                                       const std::vector<std::string>& messages) {
  RawSession session;
  if (auto err = session.Open(plainPort_); !err.empty()) return err;
  if (auto err = login(session, account); !err.empty()) return err;
  for (const auto& message : messages) {
    // The size is in bytes: a 5-byte message for INBOX gives APPEND "INBOX" {5}, and Command sends
    // the message after the server's "+". If one is refused, those before it stay in the mailbox.
    std::string command = "APPEND " + quoted(mailbox) + " {" + std::to_string(message.size()) + "}";
    if (auto err = session.Command(command, nullptr, &message); !err.empty()) return err;
  }
  session.Command("LOGOUT", nullptr);
  return "";
}

std::string IMAPServer::WriteQuorbitConfig(const std::string& path, const Account& account,
                                           Mode mode, const std::vector<std::string>& mailboxes,
                                           const std::string& stateFile) const {
  std::ofstream out(path, std::ios::trunc);
  // The mode sets three values together: kTLS uses the TLS port with tls true, kPlain the plain
  // port with insecure_plaintext true, and kStartTLS the plain port with both flags false.
  out << "imap:\n"
      << "  host: \"127.0.0.1\"\n"
      << "  port: " << (mode == Mode::kTLS ? tlsPort_ : plainPort_) << "\n"
      << "  username: " << quoted(account.user) << "\n"
      << "  password: " << quoted(account.password) << "\n"
      << "  tls: " << (mode == Mode::kTLS ? "true" : "false") << "\n"
      << "  insecure_plaintext: " << (mode == Mode::kPlain ? "true" : "false") << "\n";
  // Without mailboxes the key is left out, since a bare "mailboxes:" would be a null value in
  // YAML.
  if (!mailboxes.empty()) {
    out << "  mailboxes:\n";
    for (const auto& mailbox : mailboxes) out << "    - " << quoted(mailbox) << "\n";
  }
  out << "scanner:\n  state_file_path: " << quoted(stateFile) << "\n";
  // Flushes the text, so a program given the returned path reads a complete file.
  out.close();
  chmod(path.c_str(), 0600);
  return path;
}

}  // namespace testsupport
