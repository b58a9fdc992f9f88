/*
 * Carries a session from dialing through TLS, greeting and login to closing or reconnecting.
 * Commands take a tag from conn_, send a line and read up to the tagged completion. caps_ links
 * the steps: the greeting or Capability fills it, Login chooses its mechanism by it, and a
 * successful STARTTLS or LOGIN drops it. Reconnect prepares a second Client and takes over its
 * connection once sign-in and any configured selection have worked.
 */
#include "imapclient/client.h"

#include <fmt/format.h>

#include <chrono>

#include "base/ignore.h"
#include "base/strings.h"
#include "imapclient/capability.h"
#include "imapclient/command.h"
#include "imapclient/conn.h"
#include "imapclient/time_limits.h"

namespace imapclient {

using namespace std::chrono_literals;

const base::Error ErrAuthFailed = base::Error::New("imap: authentication failed");
const base::Error ErrMessageNotFound = base::Error::New("imap: message not found");

namespace {

constexpr auto kConnectTimeout = 30s;

// A NO with one of these codes is about the account or the server, not the
// command: AUTHENTICATE PLAIN with the same password would only count as one
// more failed attempt.
bool refusesTheCredentials(std::string_view text) {
  // The closing bracket is left out, so a code followed by arguments matches too. The code must
  // open the text.
  for (std::string_view code : {"[AUTHENTICATIONFAILED", "[AUTHORIZATIONFAILED", "[EXPIRED",
                                "[UNAVAILABLE", "[CONTACTADMIN", "[PRIVACYREQUIRED"}) {
    if (base::StartsWithFoldAscii(text, code)) return true;
  }
  return false;
}

}  // namespace

Client::Client(Config cfg, std::unique_ptr<Conn> c, std::string greeting)
    : cfg_(std::move(cfg)), conn_(std::move(c)), greeting_(std::move(greeting)) {
  // Without this code caps_ stays unset, which means unknown, not an empty list.
  if (auto code = ExtractBracketedCode(greeting_, "CAPABILITY")) caps_ = SplitFields(*code);
}

// Defaulted here because destroying the unique_ptr needs the complete Conn, which the header only
// declares.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

base::Result<Client> Client::Dial(const base::Context& ctx, const Config& cfg) {
  // insecurePlaintext wins over tls. With both unset, the connection starts in clear text and
  // STARTTLS follows the greeting.
  bool implicitTLS = !cfg.insecurePlaintext && cfg.tls;
  auto start = base::Clock::now();
  auto raw =
      NetConn::DialTCP(ctx, cfg.host, cfg.port,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout));
  if (!raw.Ok()) return base::Wrap(implicitTLS ? "dial tls" : "dial", raw.Err());
  if (implicitTLS) {
    NetConn& tcp = **raw;
    // Counted from before the TCP connect, so both steps share the 30 seconds: a connect that took
    // 10 leaves 20 for the handshake.
    tcp.SetDeadline(start + kConnectTimeout);
    // A server that stalls the handshake must not hold up a shutdown.
    base::Error err = [&] {
      // A context that ends moves the deadline to now, so a blocked handshake times out. The
      // enclosing lambda destroys `ending` before the deadline is cleared and `raw` is moved.
      const auto ending = base::AfterFunc(ctx, [&tcp] { tcp.SetDeadline(base::Clock::now()); });
      if (auto failed = tcp.StartTLS(cfg.host)) return failed;
      return tcp.Handshake();
    }();
    tcp.SetDeadline(base::Clock::time_point{});
    if (err) return base::Wrap("dial tls", err);
  }
  auto c = std::make_unique<Conn>(std::move(*raw), cfg.debugWriter);

  // The lambda ends `bounded` with the greeting, before starttls sets a limit of its own.
  auto line = [&] {
    auto bounded = c->WithContextAndLimit(ctx, GreetingLimit());
    return c->ReadLine();
  }();
  if (!line.Ok()) {
    base::Ignore(c->Close(),
                 "the greeting's error is the one reported; the connection is given "
                 "up either way");
    return base::Wrap("read greeting", line.Err());
  }
  if (!IsUntagged(ParseLine(*line))) {
    base::Ignore(c->Close(),
                 "the unexpected greeting is the error reported; the connection is "
                 "given up either way");
    return base::Errorf("unexpected greeting: {}", *line);
  }
  // Built before STARTTLS, because starttls works on conn_ and must drop the capabilities that the
  // constructor took from the greeting.
  Client client(cfg, std::move(c), *line);
  if (!cfg.insecurePlaintext && !cfg.tls) {
    if (auto err = client.starttls(ctx)) {
      base::Ignore(client.conn_->Close(),
                   "the STARTTLS error is the one reported; the connection "
                   "is given up either way");
      return err;
    }
  }
  return client;
}

// The tagged OK has to be read before the handshake, as the server speaks clear text up to there.
// The capabilities are dropped only after the upgrade succeeded; after a failure Dial closes the
// connection.
base::Error Client::starttls(const base::Context& ctx) {
  auto bounded = conn_->WithContextAndLimit(ctx, GreetingLimit());
  std::string tag = conn_->NextTag();
  if (auto err = conn_->WriteLine(fmt::format("{} STARTTLS", tag))) {
    return base::Wrap("starttls write", err);
  }
  auto done = conn_->ReadTagged(ctx, tag);
  if (!done.Ok()) return base::Wrap("starttls", done.Err());
  if (auto err = CheckStatus(*done)) return base::Wrap("starttls", err);
  if (auto err = conn_->UpgradeTLS(cfg_.host)) return base::Wrap("starttls", err);
  // Those of the clear-text greeting may have been forged (RFC 3501 6.2.1).
  caps_.reset();
  return {};
}

base::Error Client::Login(const base::Context& ctx, std::string_view user,
                          std::string_view password) {
  // Sending LOGIN here would expose the password for a certain refusal. Unknown capabilities skip
  // this branch, and LOGIN is tried.
  if (caps_ && HasCapability(*caps_, "LOGINDISABLED")) {
    if (!HasCapability(*caps_, "AUTH=PLAIN")) {
      return base::Error::WithCause(
          fmt::format("{}: the server disables LOGIN and offers no AUTH=PLAIN", ErrNoMechanism),
          ErrNoMechanism);
    }
    return AuthenticatePlain(ctx, user, password);
  }
  CommandLine line;
  line.Add("LOGIN ");
  // Both strings are checked before a tag is taken or anything is sent, and the first error is
  // kept. The password is masked in the transcript unless exposeCredentials is set.
  base::Error unsafe = line.AddString(user);
  line.Add(" ");
  if (!unsafe) unsafe = line.AddString(password, !cfg_.exposeCredentials);
  if (unsafe) return base::Wrap("login", unsafe);

  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  SendResult sent = conn_->Send(ctx, tag, line);
  if (sent.writeErr) return base::Wrap("login write", sent.writeErr);
  if (sent.readErr) return base::Wrap("login", sent.readErr);
  // A completion that arrived during Send is used as it is; waiting for a second one with this tag
  // would block.
  base::Result<Response> done =
      sent.completion ? base::Result<Response>(*sent.completion) : conn_->ReadTagged(ctx, tag);
  if (!done.Ok()) return base::Wrap("login", done.Err());
  base::Error status = CheckStatus(*done);
  if (!status) {
    caps_.reset();
    return {};
  }
  // Falls back only on a NO, never on a BAD, and only when AUTH=PLAIN is known to be offered. A
  // text starting "[AUTHENTICATIONFAILED]" ends the attempt without a second try.
  if (base::Is(status, ErrServerNO) && caps_ && HasCapability(*caps_, "AUTH=PLAIN") &&
      !refusesTheCredentials(done->rest)) {
    base::Error plain = AuthenticatePlain(ctx, user, password);
    if (!plain) return {};
    // The AUTHENTICATE error is the cause that base::Is sees; LOGIN's refusal survives in the
    // message alone.
    return base::Error::WithCause(
        fmt::format("{} (after LOGIN was refused: {})", plain, done->rest), plain);
  }
  // Matches anywhere in the text: "Not authorized" becomes ErrAuthFailed, while "Too many
  // connections" keeps its status error.
  if (base::ContainsFoldAscii(done->rest, "auth")) {
    return base::Error::WithCause(fmt::format("{}: {}", ErrAuthFailed, done->rest), ErrAuthFailed);
  }
  return base::Wrap("login", status);
}

// Asks the server on every call, even when caps_ is set. caps_ is replaced only after an OK, so a
// failed query keeps the earlier list.
base::Result<std::vector<std::string>> Client::Capability(const base::Context& ctx) {
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  std::vector<std::string> caps;
  CommandLine line;
  line.Add("CAPABILITY");
  auto done = RunCommand(*conn_, ctx, tag, line, {"capability write", "capability read"},
                         [&](const Response& r) {
                           if (IsUntagged(r) && base::EqualFoldAscii(r.status, "CAPABILITY")) {
                             // Assigned, not appended: if several such lines arrive, the last one
                             // counts.
                             caps = SplitFields(r.rest);
                           }
                           return base::Error();
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return err;
  caps_ = caps;
  return caps;
}

// A failed query counts as not supported, so callers cannot tell the two apart. Each call costs a
// round trip.
bool Client::supportsCapability(const base::Context& ctx, std::string_view name) {
  auto caps = Capability(ctx);
  return caps.Ok() && HasCapability(*caps, name);
}

bool Client::SupportsCondStore(const base::Context& ctx) {
  return supportsCapability(ctx, "CONDSTORE");
}
bool Client::SupportsIdle(const base::Context& ctx) { return supportsCapability(ctx, "IDLE"); }
bool Client::SupportsNotify(const base::Context& ctx) { return supportsCapability(ctx, "NOTIFY"); }

base::Error Client::Close() {
  // A moved-from client has no connection, and closing it succeeds.
  if (!conn_) return {};
  std::string tag = conn_->NextTag();
  base::Ignore(conn_->WriteLine(fmt::format("{} LOGOUT", tag)),
               "the server may be gone already, and the connection is closed next either way");
  return conn_->Close();
}

bool Client::Broken() const { return !conn_ || conn_->Broken(); }

// The old connection is closed first, but the members are replaced only at the end. After a
// failure the client still holds the closed connection, and Reconnect can be called again.
base::Error Client::Reconnect(const base::Context& ctx) {
  if (conn_) {
    base::Ignore(conn_->Close(),
                 "the old connection is broken and replaced; only the new one's errors matter");
  }
  auto fresh = Dial(ctx, cfg_);
  if (!fresh.Ok()) return fresh.Err();
  if (auto err = fresh->SignIn(ctx)) {
    base::Ignore(fresh->Close(),
                 "the login's error is the one reported; the connection is given up either way");
    return err;
  }
  if (!cfg_.mailbox.empty()) {
    // Uses this client's condStore_, as the fresh one has only the default.
    auto selected = fresh->Select(ctx, cfg_.mailbox, condStore_);
    if (!selected.Ok()) {
      base::Ignore(fresh->Close(),
                   "the select's error is the one reported; the connection is "
                   "given up either way");
      return selected.Err();
    }
  }
  conn_ = std::move(fresh->conn_);
  greeting_ = std::move(fresh->greeting_);
  caps_ = std::move(fresh->caps_);
  // Taken over even when no mailbox is configured, so that the old connection's selection does not
  // linger.
  selected_ = fresh->selected_;
  return {};
}

base::Error Client::Noop(const base::Context& ctx) {
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  CommandLine line;
  line.Add("NOOP");
  // Untagged lines need no handling here, but reading up to the completion keeps the connection in
  // step for the next command.
  auto done = RunCommand(*conn_, ctx, tag, line, {"noop write", "noop read"},
                         [](const Response&) { return base::Error(); });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("noop", err);
  return {};
}

std::vector<std::string> Client::TakeNotices() {
  return conn_ ? conn_->TakeNotices() : std::vector<std::string>{};
}

}  // namespace imapclient
