#include "imapclient/client.h"

#include <fmt/format.h>

#include <chrono>

#include "imapclient/command.h"
#include "imapclient/conn.h"
#include "imapclient/time_limits.h"

namespace imapclient {

using namespace std::chrono_literals;

const base::Error ErrAuthFailed = base::Error::New("imap: authentication failed");
const base::Error ErrMessageNotFound = base::Error::New("imap: message not found");

namespace {

constexpr auto kConnectTimeout = 30s;

}  // namespace

Client::Client(Config cfg, std::unique_ptr<conn> c, std::string greeting)
    : cfg_(std::move(cfg)), conn_(std::move(c)), greeting_(std::move(greeting)) {}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

base::Result<Client> Client::Dial(const base::Context& ctx, const Config& cfg) {
  bool implicitTLS = !cfg.InsecurePlaintext && cfg.TLS;
  auto start = base::Clock::now();
  auto raw =
      NetConn::DialTCP(ctx, cfg.Host, cfg.Port,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout));
  if (!raw.ok()) return base::Wrap(implicitTLS ? "dial tls" : "dial", raw.error());
  if (implicitTLS) {
    NetConn& tcp = **raw;
    tcp.SetDeadline(start + kConnectTimeout);
    // A server that stalls the handshake must not hold up a shutdown.
    const auto stop = base::AfterFunc(ctx, [&tcp] { tcp.SetDeadline(base::Clock::now()); });
    base::Error err = tcp.StartTLS(cfg.Host);
    if (!err) err = tcp.Handshake();
    stop();
    tcp.SetDeadline(base::Clock::time_point{});
    if (err) return base::Wrap("dial tls", err);
  }
  auto c = std::make_unique<conn>(std::move(*raw), cfg.DebugWriter);

  auto line = [&] {
    auto bounded = c->withContextAndLimit(ctx, greetingLimit());
    return c->readLine();
  }();
  if (!line.ok()) {
    c->close();
    return base::Wrap("read greeting", line.error());
  }
  if (!isUntagged(parseLine(*line))) {
    c->close();
    return base::Errorf("unexpected greeting: {}", *line);
  }
  Client client(cfg, std::move(c), *line);
  if (!cfg.InsecurePlaintext && !cfg.TLS) {
    if (auto err = client.starttls(ctx)) {
      client.conn_->close();
      return err;
    }
  }
  return client;
}

base::Error Client::starttls(const base::Context& ctx) {
  auto bounded = conn_->withContextAndLimit(ctx, greetingLimit());
  std::string tag = conn_->nextTag();
  if (auto err = conn_->writeLine(fmt::format("{} STARTTLS", tag))) {
    return base::Wrap("starttls write", err);
  }
  auto done = conn_->readTagged(ctx, tag);
  if (!done.ok()) return base::Wrap("starttls", done.error());
  if (auto err = checkStatus(*done)) return base::Wrap("starttls", err);
  if (auto err = conn_->upgradeTLS(cfg_.Host)) return base::Wrap("starttls", err);
  return {};
}

base::Error Client::Login(const base::Context& ctx, std::string_view user,
                          std::string_view password) {
  commandLine line;
  line.add("LOGIN ");
  base::Error unsafe = line.addString(user);
  line.add(" ");
  if (!unsafe) unsafe = line.addString(password, !cfg_.ExposeCredentials);
  if (unsafe) return base::Wrap("login", unsafe);

  auto watch = conn_->withContext(ctx);
  std::string tag = conn_->nextTag();
  sendResult sent = conn_->send(ctx, tag, line);
  if (sent.writeErr) return base::Wrap("login write", sent.writeErr);
  if (sent.readErr) return base::Wrap("login", sent.readErr);
  base::Result<response> done =
      sent.completion ? base::Result<response>(*sent.completion) : conn_->readTagged(ctx, tag);
  if (!done.ok()) return base::Wrap("login", done.error());
  base::Error status = checkStatus(*done);
  if (!status) return {};
  if (toLower(done->rest).find("auth") != std::string::npos) {
    return base::Error::WithCause(fmt::format("{}: {}", ErrAuthFailed, done->rest), ErrAuthFailed);
  }
  return base::Wrap("login", status);
}

base::Result<std::vector<std::string>> Client::Capability(const base::Context& ctx) {
  auto watch = conn_->withContext(ctx);
  std::string tag = conn_->nextTag();
  std::vector<std::string> caps;
  commandLine line;
  line.add("CAPABILITY");
  auto done = runCommand(*conn_, ctx, tag, line, {"capability write", "capability read"},
                         [&](const response& r) {
                           if (isUntagged(r) && toUpper(r.status) == "CAPABILITY") {
                             caps = splitFields(r.rest);
                           }
                           return base::Error();
                         });
  if (!done.ok()) return done.error();
  if (auto err = checkStatus(*done)) return err;
  return caps;
}

bool Client::supportsCapability(const base::Context& ctx, std::string_view name) {
  auto caps = Capability(ctx);
  if (!caps.ok()) return false;
  std::string wanted = toUpper(name);
  for (const auto& cap : *caps) {
    if (toUpper(cap) == wanted) return true;
  }
  return false;
}

bool Client::SupportsCondStore(const base::Context& ctx) {
  return supportsCapability(ctx, "CONDSTORE");
}
bool Client::SupportsIdle(const base::Context& ctx) { return supportsCapability(ctx, "IDLE"); }
bool Client::SupportsNotify(const base::Context& ctx) { return supportsCapability(ctx, "NOTIFY"); }

base::Error Client::Close() {
  if (!conn_) return {};
  std::string tag = conn_->nextTag();
  conn_->writeLine(fmt::format("{} LOGOUT", tag));  // the server may be gone already
  return conn_->close();
}

bool Client::Broken() const { return !conn_ || conn_->broken(); }

base::Error Client::Reconnect(const base::Context& ctx) {
  if (conn_) conn_->close();
  auto fresh = Dial(ctx, cfg_);
  if (!fresh.ok()) return fresh.error();
  if (auto err = fresh->Login(ctx, cfg_.Username, cfg_.Password)) {
    fresh->Close();
    return err;
  }
  if (!cfg_.Mailbox.empty()) {
    auto selected = fresh->Select(ctx, cfg_.Mailbox, condStore_);
    if (!selected.ok()) {
      fresh->Close();
      return selected.error();
    }
  }
  conn_ = std::move(fresh->conn_);
  greeting_ = std::move(fresh->greeting_);
  selected_ = fresh->selected_;
  return {};
}

base::Error Client::Noop(const base::Context& ctx) {
  auto watch = conn_->withContext(ctx);
  std::string tag = conn_->nextTag();
  commandLine line;
  line.add("NOOP");
  auto done = runCommand(*conn_, ctx, tag, line, {"noop write", "noop read"},
                         [](const response&) { return base::Error(); });
  if (!done.ok()) return done.error();
  if (auto err = checkStatus(*done)) return base::Wrap("noop", err);
  return {};
}

std::vector<std::string> Client::TakeNotices() {
  return conn_ ? conn_->takeNotices() : std::vector<std::string>{};
}

}  // namespace imapclient
