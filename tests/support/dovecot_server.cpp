#include "dovecot_server.h"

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
#include <mutex>
#include <sstream>
#include <thread>

#include "tls_files.h"

namespace testsupport {

namespace {

constexpr int kMailUid = 65534;  // nobody
constexpr int kMailGid = 65534;  // nogroup

std::mutex accountsMu;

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

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A blocking plain-text IMAP exchange for test setup.
class rawSession {
 public:
  ~rawSession() {
    if (fd_ >= 0) close(fd_);
  }

  std::string open(int port) {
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
    std::string greeting;
    if (!readLine(greeting)) return "no greeting";
    return "";
  }

  bool send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool readLine(std::string& line) {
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
  std::string command(const std::string& text, std::string* transcript,
                      const std::string* literal = nullptr) {
    std::string tag = fmt::format("t{}", ++seq_);
    if (!send(tag + " " + text + "\r\n")) return "send failed";
    std::string line;
    if (literal != nullptr) {
      if (!readLine(line) || line.empty() || line[0] != '+') return "no continuation: " + line;
      if (!send(*literal + "\r\n")) return "send failed";
    }
    while (readLine(line)) {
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
std::string login(rawSession& session, const DovecotServer::Account& account) {
  return session.command(
      "LOGIN " + quoted(account.user) + " {" + std::to_string(account.password.size()) + "}",
      nullptr, &account.password);
}

DovecotServer* sharedServer = nullptr;

void stopShared() {
  delete sharedServer;
  sharedServer = nullptr;
}

}  // namespace

DovecotServer* DovecotServer::Shared(std::string* error) {
  static std::mutex mu;
  static std::string startError;
  static bool tried = false;
  std::lock_guard<std::mutex> lock(mu);
  if (!tried) {
    tried = true;
    // A free port can be taken by another test program before Dovecot binds
    // it; try again with new ports.
    for (int attempt = 0; attempt < 3 && sharedServer == nullptr; ++attempt) {
      auto* server = new DovecotServer();
      startError = server->start();
      if (startError.empty()) {
        sharedServer = server;
        std::atexit(stopShared);
      } else {
        delete server;
      }
    }
  }
  if (error) *error = startError;
  return sharedServer;
}

std::string DovecotServer::start() {
  const TLSFiles& tls = SharedTLSFiles();
  caFile_ = tls.caFile;
  char pattern[] = "/tmp/quorbit-dovecot-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return "mkdtemp failed";
  root_ = pattern;
  chmod(root_.c_str(), 0755);
  for (const char* dir : {"/run", "/state", "/mail", "/home"}) {
    std::filesystem::create_directories(root_ + dir);
  }
  chmod((root_ + "/mail").c_str(), 0755);
  chown((root_ + "/mail").c_str(), kMailUid, kMailGid);
  chown((root_ + "/home").c_str(), kMailUid, kMailGid);
  // One passwd-file per user: a new file is read at its first lookup, while
  // a changed one would be noticed only within a second.
  std::filesystem::create_directories(root_ + "/users");

  plainPort_ = freePort();
  do {
    tlsPort_ = freePort();
  } while (tlsPort_ == plainPort_);

  std::ofstream conf(root_ + "/dovecot.conf");
  conf << "base_dir = " << root_ << "/run\n"
       << "state_dir = " << root_ << "/state\n"
       << "instance_name = quorbit-test-" << getpid() << "\n"
       << "log_path = " << root_ << "/dovecot.log\n"
       << "protocols = imap\n"
       << "listen = 127.0.0.1, 127.0.0.2\n"
       << "ssl = yes\n"
       << "ssl_cert = <" << tls.certFile << "\n"
       << "ssl_key = <" << tls.keyFile << "\n"
       << "ssl_min_protocol = TLSv1.2\n"
       << "disable_plaintext_auth = no\n"
       << "auth_mechanisms = plain login\n"
       << "auth_failure_delay = 0\n"

       << "mail_location = maildir:" << root_ << "/mail/%u\n"
       << "mail_uid = " << kMailUid << "\n"
       << "mail_gid = " << kMailGid << "\n"
       << "first_valid_uid = 1\n"
       << "first_valid_gid = 1\n"
       << "default_internal_user = dovecot\n"
       << "default_login_user = dovenull\n"
       << "mailbox_list_index = yes\n"
       << "mailbox_idle_check_interval = 1 secs\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << root_
       << "/users/%u\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << kMailUid << " gid=" << kMailGid
       << " home=" << root_ << "/home/%u\n}\n"
       << "service imap-login {\n"
       << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << plainPort_
       << "\n  }\n"
       // 127.0.0.2 is not in the certificate: a host-name mismatch on loopback.
       << "  inet_listener imaps {\n    address = 127.0.0.1, 127.0.0.2\n    port = " << tlsPort_
       << "\n    ssl = yes\n  }\n}\n"
       << "service stats {\n  unix_listener stats-reader {\n    mode = 0600\n  }\n"
       << "  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n";
  conf.close();

  std::string command =
      "/usr/sbin/dovecot -c " + root_ + "/dovecot.conf >" + root_ + "/start.log 2>&1";
  if (std::system(command.c_str()) != 0) {
    return "dovecot did not start: " + readFile(root_ + "/start.log") +
           readFile(root_ + "/dovecot.log");
  }
  // Ready when the plain port greets.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    rawSession probe;
    if (probe.open(plainPort_).empty()) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return "dovecot did not greet on port " + std::to_string(plainPort_) + ": " +
         readFile(root_ + "/dovecot.log");
}

void DovecotServer::stop() {
  std::string pidText = readFile(root_ + "/run/master.pid");
  pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
  if (pid <= 1) return;
  if (kill(pid, SIGTERM) != 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (kill(pid, 0) != 0) return;
    // A zombie waiting for its parent counts as gone.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

DovecotServer::~DovecotServer() {
  if (root_.empty()) return;
  stop();
  std::error_code ignored;
  // QUORBIT_KEEP_DOVECOT keeps the directory and its dovecot.log for a look.
  if (std::getenv("QUORBIT_KEEP_DOVECOT") == nullptr) std::filesystem::remove_all(root_, ignored);
}

DovecotServer::Account DovecotServer::NewAccount(const std::string& password) {
  std::lock_guard<std::mutex> lock(accountsMu);
  Account account{"user" + std::to_string(++nextAccount_), password};
  std::string path = root_ + "/users/" + account.user;
  std::ofstream(path) << account.user << ":{PLAIN}" << password << "\n";
  chmod(path.c_str(), 0644);
  return account;
}

std::string DovecotServer::Exchange(const Account& account,
                                    const std::vector<std::string>& commands) {
  rawSession session;
  if (auto err = session.open(plainPort_); !err.empty()) return "error: " + err;
  std::string transcript;
  if (auto err = login(session, account); !err.empty()) {
    return "error: " + err;
  }
  for (const auto& command : commands) {
    if (auto err = session.command(command, &transcript); !err.empty()) return "error: " + err;
  }
  session.command("LOGOUT", nullptr);
  return transcript;
}

std::string DovecotServer::CreateMailbox(const Account& account, const std::string& mailbox) {
  std::string result = Exchange(account, {"CREATE " + quoted(mailbox)});
  return result.rfind("error: ", 0) == 0 ? result : "";
}

std::string DovecotServer::AppendMessage(const Account& account, const std::string& mailbox,
                                         const std::string& message) {
  return AppendMessages(account, mailbox, {message});
}

std::string DovecotServer::AppendMessages(const Account& account, const std::string& mailbox,
                                          const std::vector<std::string>& messages) {
  rawSession session;
  if (auto err = session.open(plainPort_); !err.empty()) return err;
  if (auto err = login(session, account); !err.empty()) return err;
  for (const auto& message : messages) {
    std::string command = "APPEND " + quoted(mailbox) + " {" + std::to_string(message.size()) + "}";
    if (auto err = session.command(command, nullptr, &message); !err.empty()) return err;
  }
  session.command("LOGOUT", nullptr);
  return "";
}

std::string DovecotServer::WriteQuorbitConfig(const std::string& path, const Account& account,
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
