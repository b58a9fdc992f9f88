/*
 * Plays the server side of line-based conversations on a loopback port, in clear text or TLS. The
 * builder methods append steps to the last script, Start loads a certificate if needed and
 * launches a thread, and that thread accepts one connection per script, in order, and plays its
 * steps. Scripts are read there without a lock, so they must be complete before Start. What the
 * thread learns (lines, marks, errors, progress) is shared under mu_, and the test waits for it
 * with WaitMark and Finish.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "loopback_listener.h"
#include "tls_files.h"

namespace testsupport {

// One accepted connection, plain or TLS, with blocking reads.
class ScriptedServer::Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}

  // From here on Write and fill go through ssl_. SSL_set_fd does not take the descriptor over, so
  // fd_ still closes it.
  bool StartTLS(SSL_CTX* ctx) {
    ssl_.reset(SSL_new(ctx));
    SSL_set_fd(ssl_.get(), fd_.Get());
    pos_ = end_ = 0;  // nothing read in clear text counts afterwards
    return SSL_accept(ssl_.get()) == 1;
  }

  bool Write(const std::string& data) {
    size_t done = 0;
    // Either call may accept only part of the data, so the loop continues from the bytes already
    // taken.
    while (done < data.size()) {
      ssize_t n =
          ssl_ != nullptr
              ? SSL_write(ssl_.get(), data.data() + done, static_cast<int>(data.size() - done))
              : send(fd_.Get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // A line without its CR LF; false at the end of the stream.
  bool ReadLine(std::string& line) {
    line.clear();
    for (;;) {
      // At the end of the stream, text without a final newline is left in `line`, but the result
      // is false and callers do not treat it as a line.
      if (pos_ == end_ && !fill()) return false;
      char c = buf_[pos_++];
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line += c;
    }
  }

  bool ReadBytes(size_t n, std::string& data) {
    data.clear();
    // Takes buffered bytes first: for n = 10 with 4 left over from a line read, it takes those 4,
    // then at most 6 of the next fill. Whatever follows stays buffered for the next read. On
    // failure `data` holds the part that did arrive.
    while (data.size() < n) {
      if (pos_ == end_ && !fill()) return false;
      size_t take = std::min(end_ - pos_, n - data.size());
      data.append(buf_ + pos_, take);
      pos_ += take;
    }
    return true;
  }

 private:
  // Overwrites the buffer from its start, so it may be called only when pos_ has reached end_.
  bool fill() {
    ssize_t n = ssl_ != nullptr ? SSL_read(ssl_.get(), buf_, sizeof buf_)
                                : recv(fd_.Get(), buf_, sizeof buf_, 0);
    if (n <= 0) return false;
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }

  base::UniqueFd fd_;
  base::UniqueHandle<SSL, SSL_free> ssl_;  // freed before fd_ closes
  char buf_[16384];
  size_t pos_ = 0;
  size_t end_ = 0;
};

ScriptedServer::ScriptedServer() : ScriptedServer(Options{}) {}

ScriptedServer::ScriptedServer(Options options) : options_(std::move(options)) {
  // The server's TLS writes to a client that has gone must not end the test.
  signal(SIGPIPE, SIG_IGN);
  listenFd_.Reset(ListenOnLoopback("scripted server", 8, &port_));
}

ScriptedServer::~ScriptedServer() {
  {
    // stopping_ is set before the shutdowns, so serve does not report the accept they interrupt as
    // an error. They wake the thread whether it is blocked on a connection or in accept; without
    // them join could wait forever.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (activeFd_ >= 0) shutdown(activeFd_, SHUT_RDWR);
  }
  shutdown(listenFd_.Get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

ScriptedServer& ScriptedServer::Send(const std::string& line) {
  scripts_.back().push_back({Step::kSend, line + "\r\n", {}});
  return *this;
}
ScriptedServer& ScriptedServer::SendRaw(const std::string& bytes) {
  // The same step kind as Send, so "{tag}" is replaced here too; only the line ending is left to
  // the caller.
  scripts_.back().push_back({Step::kSend, bytes, {}});
  return *this;
}
ScriptedServer& ScriptedServer::SendRepeated(const std::string& bytes, size_t count) {
  // The text is stored once and written `count` times, so a huge answer needs little memory. It is
  // sent as it stands, without replacing "{tag}".
  scripts_.back().push_back({Step::kSendRepeated, bytes, {}, count});
  return *this;
}
ScriptedServer& ScriptedServer::Expect(const std::string& line) {
  scripts_.back().push_back({Step::kExpect, line, {}});
  return *this;
}
ScriptedServer& ScriptedServer::ExpectRegex(const std::string& pattern) {
  // The pattern must match the whole line. Its first capturing group, if it has one, becomes the
  // tag for later sends.
  scripts_.back().push_back({Step::kExpectRegex, pattern, {}});
  return *this;
}
ScriptedServer& ScriptedServer::ExpectLiteral(const std::string& data) {
  scripts_.back().push_back({Step::kExpectLiteral, data, {}});
  return *this;
}
ScriptedServer& ScriptedServer::ExpectAnnouncedLiteral() {
  scripts_.back().push_back({Step::kExpectAnnouncedLiteral, "", {}});
  return *this;
}
ScriptedServer& ScriptedServer::StartTLS() {
  scripts_.back().push_back({Step::kStartTLS, "", {}});
  return *this;
}
ScriptedServer& ScriptedServer::Close() {
  scripts_.back().push_back({Step::kClose, "", {}});
  return *this;
}
ScriptedServer& ScriptedServer::Stall() {
  scripts_.back().push_back({Step::kStall, "", {}});
  return *this;
}
ScriptedServer& ScriptedServer::Mark(const std::string& name) {
  scripts_.back().push_back({Step::kMark, name, {}});
  return *this;
}
ScriptedServer& ScriptedServer::Run(std::function<void()> action) {
  // The action runs on the server's thread, between the steps around it, so the script waits until
  // it returns.
  scripts_.back().push_back({Step::kRun, "", std::move(action)});
  return *this;
}
ScriptedServer& ScriptedServer::NextConnection() {
  scripts_.emplace_back();
  return *this;
}

void ScriptedServer::Start() {
  bool needsTLS = options_.implicitTLS;
  // TLS is set up only if some script needs it. Doing it before the thread starts lets a bad
  // certificate throw to the caller of Start.
  for (const auto& script : scripts_) {
    for (const auto& step : script) needsTLS = needsTLS || step.kind == Step::kStartTLS;
  }
  if (needsTLS) {
    std::string cert = options_.certFile, key = options_.keyFile;
    // Certificate and key are replaced together, so a default key is never paired with a given
    // certificate.
    if (cert.empty()) {
      cert = SharedTLSFiles().certFile;
      key = SharedTLSFiles().keyFile;
    }
    tls_.reset(SSL_CTX_new(TLS_server_method()));
    if (SSL_CTX_use_certificate_chain_file(tls_.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("scripted server: cannot load " + cert);
    }
  }
  thread_ = std::thread([this] { serve(); });
}

void ScriptedServer::fail(const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  errors_.push_back(message);
}

namespace {

std::string regexEscape(const std::string& text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// "{tag}" becomes a capturing group, "{any}" any text; the rest is literal.
std::string patternFor(const std::string& expected) {
  // "{tag} LOGIN {any}" becomes "([^ ]+) LOGIN .*", so the line "A1 LOGIN x y" matches and
  // captures "A1".
  std::string out;
  size_t i = 0;
  while (i < expected.size()) {
    if (expected.compare(i, 5, "{tag}") == 0) {
      out += "([^ ]+)";
      i += 5;
    } else if (expected.compare(i, 5, "{any}") == 0) {
      out += ".*";
      i += 5;
    } else {
      out += regexEscape(std::string(1, expected[i]));
      ++i;
    }
  }
  return out;
}

std::string replaceTag(std::string text, const std::string& tag) {
  for (size_t at = text.find("{tag}"); at != std::string::npos; at = text.find("{tag}", at)) {
    text.replace(at, 5, tag);
    // Continues after the inserted text, so a tag that itself contained "{tag}" would not be
    // replaced again without end.
    at += tag.size();
  }
  return text;
}

}  // namespace

// Keeps the connection open and records the client's lines until it hangs up or the destructor
// shuts the socket down.
void ScriptedServer::drain(Stream& stream) {
  std::string line;
  while (stream.ReadLine(line)) {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(line);
  }
}

// Returns true when every step was played and the connection should stay open for drain. False
// ends the connection, and is no failure by itself: Close, Stall and a hang-up during SendRepeated
// return it without recording an error.
bool ScriptedServer::runScript(const std::vector<Step>& script, Stream& stream, size_t connection) {
  for (size_t i = 0; i < script.size(); ++i) {
    const Step& step = script[i];
    std::string where =
        "connection " + std::to_string(connection + 1) + " step " + std::to_string(i + 1);
    switch (step.kind) {
      case Step::kSend:
        if (!stream.Write(replaceTag(step.text, tag_))) {
          fail(where + ": cannot send " + step.text);
          return false;
        }
        break;
      case Step::kSendRepeated:
        for (size_t n = 0; n < step.count; ++n) {
          // A client that hangs up midway ends the connection's script.
          if (!stream.Write(step.text)) return false;
        }
        break;
      case Step::kExpect:
      case Step::kExpectRegex: {
        std::string line;
        if (!stream.ReadLine(line)) {
          fail(where + ": expected \"" + step.text + "\", connection closed");
          return false;
        }
        {
          // Recorded before it is matched, so Received also shows the line that broke the script.
          std::lock_guard<std::mutex> lock(mu_);
          received_.push_back(line);
        }
        std::regex re(step.kind == Step::kExpect ? patternFor(step.text) : step.text);
        std::smatch match;
        if (!std::regex_match(line, match, re)) {
          fail(where + ": expected \"" + step.text + "\", got \"" + line + "\"");
          return false;
        }
        // A pattern without a group leaves the earlier tag in force, so a later Send can still
        // answer the command that carried it.
        if (match.size() > 1) tag_ = match[1].str();
        break;
      }
      case Step::kExpectLiteral: {
        std::string data;
        if (!stream.ReadBytes(step.text.size(), data) || data != step.text) {
          fail(where + ": expected literal \"" + step.text + "\", got \"" + data + "\"");
          return false;
        }
        break;
      }
      case Step::kExpectAnnouncedLiteral: {
        std::string announced;
        {
          // The size comes from the line recorded last: after "A1 APPEND INBOX {12}" exactly 12
          // bytes are read, whatever they contain, and they are not added to received_. The match
          // is tested first, so match[1] is converted only when it exists.
          std::lock_guard<std::mutex> lock(mu_);
          if (!received_.empty()) announced = received_.back();
        }
        std::smatch match;
        std::string data;
        if (!std::regex_search(announced, match, std::regex("\\{(\\d+)\\}$")) ||
            !stream.ReadBytes(std::stoul(match[1].str()), data)) {
          fail(where + ": expected the literal announced by \"" + announced + "\"");
          return false;
        }
        break;
      }
      case Step::kStartTLS:
        if (!stream.StartTLS(tls_.get())) {
          fail(where + ": TLS handshake failed");
          return false;
        }
        break;
      case Step::kClose:
        return false;
      case Step::kStall:
        drain(stream);
        return false;
      case Step::kMark: {
        std::lock_guard<std::mutex> lock(mu_);
        // Marks are kept, so a WaitMark that starts after this step returns at once.
        marks_.insert(step.text);
        cv_.notify_all();
        break;
      }
      case Step::kRun:
        // mu_ is not held here, so the action may call methods that lock it, such as Received.
        step.action();
        break;
    }
  }
  return true;
}

void ScriptedServer::serve() {
  for (size_t n = 0; n < scripts_.size(); ++n) {
    int fd = accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopping_) errors_.push_back("accept failed before connection " + std::to_string(n + 1));
      break;
    }
    int on = 1;
    // Sends small writes at once instead of letting TCP hold them back to combine them.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++accepted_;
      activeFd_ = fd;
      // The destructor may have run its shutdown between accept and this block, when activeFd_ did
      // not yet name this socket. The check closes that gap, or the thread could block on a read
      // that nobody interrupts.
      if (stopping_) shutdown(fd, SHUT_RDWR);
    }
    Stream stream(fd);
    // Each connection starts without a tag, so none carries over from the one before.
    tag_.clear();
    bool open = true;
    if (options_.implicitTLS && !stream.StartTLS(tls_.get())) {
      fail("connection " + std::to_string(n + 1) + ": TLS handshake failed");
      open = false;
    }
    if (open) open = runScript(scripts_[n], stream, n);
    bool last = n + 1 == scripts_.size();
    // Finished is announced before the last drain, so Finish does not have to wait for the client
    // to hang up. Earlier connections are drained to their end first, so the next one is accepted
    // only after the client has closed the current one.
    if (last) {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
      cv_.notify_all();
    }
    if (open) drain(stream);
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared before `stream` goes out of scope and closes the socket, so the destructor cannot
    // shut down a descriptor number that has since been reused.
    activeFd_ = -1;
  }
  // Reached also after a failed accept or with no scripts at all, so Finish does not wait out its
  // timeout then.
  std::lock_guard<std::mutex> lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

bool ScriptedServer::WaitMark(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return marks_.count(name) > 0; });
}

std::vector<std::string> ScriptedServer::Finish(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return finished_; })) {
    // Added to errors_ itself, so a later call returns this entry again even if the script has
    // finished by then. An empty result means that no step failed.
    errors_.push_back("script not finished in time");
  }
  return errors_;
}

std::vector<std::string> ScriptedServer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

int ScriptedServer::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

}  // namespace testsupport
