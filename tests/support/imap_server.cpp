#include "imap_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tls_files.h"

namespace testsupport {

namespace {

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A blocking plain-text IMAP exchange for test setup.
class RawSession {
 public:
  ~RawSession() {
    if (fd_ >= 0) close(fd_);
  }

  std::string Open(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return std::string("connect: ") + std::strerror(errno);
    }
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!ReadLine(greeting_)) return "no greeting";
    return "";
  }

  const std::string& Greeting() const { return greeting_; }

  bool Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool ReadLine(std::string& line) {
    line.clear();
    char c;
    while (recv(fd_, &c, 1, 0) == 1) {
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
    std::string tag = fmt::format("t{}", ++seq_);
    if (!Send(tag + " " + text + "\r\n")) return "send failed";
    std::string line;
    if (literal != nullptr) {
      if (!ReadLine(line) || line.empty() || line[0] != '+') return "no continuation: " + line;
      if (!Send(*literal + "\r\n")) return "send failed";
    }
    while (ReadLine(line)) {
      if (transcript) *transcript += line + "\n";
      if (line.rfind(tag + " ", 0) == 0) {
        if (line.compare(tag.size() + 1, 2, "OK") == 0) return "";
        return line;
      }
    }
    return "connection closed";
  }

 private:
  int fd_ = -1;
  int seq_ = 0;
  std::string greeting_;
};

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The password as a literal, so 8-bit passwords work too.
std::string login(RawSession& session, const ImapServer::Account& account) {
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

std::string ImapServer::Prepare(const char* prefix) {
  caFile_ = SharedTLSFiles().caFile;
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "mkdtemp failed";
  root_ = pattern;
  chmod(root_.c_str(), 0755);
  plainPort_ = freePort();
  do {
    tlsPort_ = freePort();
  } while (tlsPort_ == plainPort_);
  return "";
}

bool ImapServer::WaitForGreeting(int seconds) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    RawSession probe;
    // Another test program's server may have taken the port first.
    if (probe.Open(plainPort_).empty()) return probe.Greeting().find(Name()) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ImapServer::StopByPidFile(const std::string& pidFile) {
  std::string pidText = ReadTextFile(pidFile);
  pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
  if (pid <= 1) return;
  if (kill(pid, SIGTERM) != 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (kill(pid, 0) != 0) return;
    // A zombie waiting for its parent counts as gone.
    std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ImapServer::RemoveRoot() {
  if (root_.empty() || std::getenv("QUORBIT_KEEP_SERVERS") != nullptr) return;
  std::error_code ignored;  // a leftover in /tmp harms no later run
  std::filesystem::remove_all(root_, ignored);
}

std::string ImapServer::Exchange(const Account& account, const std::vector<std::string>& commands) {
  RawSession session;
  if (auto err = session.Open(plainPort_); !err.empty()) return "error: " + err;
  std::string transcript;
  if (auto err = login(session, account); !err.empty()) {
    return "error: " + err;
  }
  for (const auto& command : commands) {
    if (auto err = session.Command(command, &transcript); !err.empty()) return "error: " + err;
  }
  session.Command("LOGOUT", nullptr);
  return transcript;
}

std::string ImapServer::CreateMailbox(const Account& account, const std::string& mailbox) {
  std::string result = Exchange(account, {"CREATE " + quoted(mailbox)});
  return result.rfind("error: ", 0) == 0 ? result : "";
}

std::string ImapServer::AppendMessage(const Account& account, const std::string& mailbox,
                                      const std::string& message) {
  return AppendMessages(account, mailbox, {message});
}

std::string ImapServer::AppendMessages(const Account& account, const std::string& mailbox,
                                       const std::vector<std::string>& messages) {
  RawSession session;
  if (auto err = session.Open(plainPort_); !err.empty()) return err;
  if (auto err = login(session, account); !err.empty()) return err;
  for (const auto& message : messages) {
    std::string command = "APPEND " + quoted(mailbox) + " {" + std::to_string(message.size()) + "}";
    if (auto err = session.Command(command, nullptr, &message); !err.empty()) return err;
  }
  session.Command("LOGOUT", nullptr);
  return "";
}

std::string ImapServer::WriteQuorbitConfig(const std::string& path, const Account& account,
                                           Mode mode, const std::vector<std::string>& mailboxes,
                                           const std::string& stateFile) const {
  std::ofstream out(path, std::ios::trunc);
  out << "imap:\n"
      << "  host: \"127.0.0.1\"\n"
      << "  port: " << (mode == Mode::TLS ? tlsPort_ : plainPort_) << "\n"
      << "  username: " << quoted(account.user) << "\n"
      << "  password: " << quoted(account.password) << "\n"
      << "  tls: " << (mode == Mode::TLS ? "true" : "false") << "\n"
      << "  insecure_plaintext: " << (mode == Mode::Plain ? "true" : "false") << "\n";
  if (!mailboxes.empty()) {
    out << "  mailboxes:\n";
    for (const auto& mailbox : mailboxes) out << "    - " << quoted(mailbox) << "\n";
  }
  out << "scanner:\n  state_file_path: " << quoted(stateFile) << "\n";
  out.close();
  chmod(path.c_str(), 0600);
  return path;
}

}  // namespace testsupport
