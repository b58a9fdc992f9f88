#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "imapclient/capability.h"
#include "imapclient/client.h"
#include "imapclient/conn.h"
#include "imapclient/sasl.h"

namespace imapclient {

const base::Error ErrNoMechanism = base::Error::New("imap: no sign-in mechanism in common");

namespace {

// XOAUTH2 ends a refusal with an empty response; RFC 7628 3.2.3 with %x01.
constexpr std::string_view kXOAuth2FailureAnswer;
constexpr std::string_view kOAuthBearerFailureAnswer = "AQ==";

// The server's report on a refused token, for the error text: the token
// itself never appears there.
std::string describeFailure(const OAuthFailure& failure) {
  std::string text;
  auto add = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    text += text.empty() ? "" : ", ";
    text += fmt::format("{} {}", name, base::Escaped(value));
  };
  add("status", failure.status);
  add("schemes", failure.schemes);
  add("scope", failure.scope);
  return text;
}

std::string offeredMechanisms(const std::vector<std::string>& caps) {
  std::string text;
  for (const auto& cap : caps) {
    if (!base::StartsWithFoldAscii(cap, "AUTH=")) continue;
    text += text.empty() ? "" : " ";
    text += base::Escaped(cap);
  }
  return text.empty() ? "none" : text;
}

}  // namespace

base::Result<std::vector<std::string>> Client::signInCapabilities(const base::Context& ctx) {
  if (caps_) return *caps_;
  return Capability(ctx);
}

base::Error Client::AuthenticatePlain(const base::Context& ctx, std::string_view user,
                                      std::string_view password) {
  auto message = PlainMessage(user, password);
  if (!message.Ok()) return base::Wrap("authenticate", message.Err());
  auto caps = signInCapabilities(ctx);
  if (!caps.Ok()) return base::Wrap("authenticate: capability", caps.Err());
  return authenticate(ctx, "PLAIN", *message, HasCapability(*caps, "SASL-IR"), std::nullopt);
}

// OAUTHBEARER where both are offered: it is the standard one (RFC 7628), its
// refusal exchange is specified, and it escapes the user name, so that a
// name cannot be read as another field. Microsoft offers only XOAUTH2.
base::Error Client::AuthenticateOAuth(const base::Context& ctx, std::string_view user,
                                      std::string_view token, OAuthMechanism mechanism) {
  // Both are built first, so that a faulty user or token sends nothing.
  auto xoauth2 = XOAuth2Message(user, token);
  if (!xoauth2.Ok()) return base::Wrap("authenticate", xoauth2.Err());
  auto bearer = OAuthBearerMessage(user, cfg_.host, cfg_.port, token);
  if (!bearer.Ok()) return base::Wrap("authenticate", bearer.Err());
  auto caps = signInCapabilities(ctx);
  if (!caps.Ok()) return base::Wrap("authenticate: capability", caps.Err());
  if (mechanism == OAuthMechanism::kAuto) {
    if (HasCapability(*caps, "AUTH=OAUTHBEARER")) {
      mechanism = OAuthMechanism::kOAuthBearer;
    } else if (HasCapability(*caps, "AUTH=XOAUTH2")) {
      mechanism = OAuthMechanism::kXOAuth2;
    } else {
      return base::Error::WithCause(
          fmt::format("{}: the server offers neither AUTH=OAUTHBEARER nor AUTH=XOAUTH2 ({})",
                      ErrNoMechanism, offeredMechanisms(*caps)),
          ErrNoMechanism);
    }
  }
  const bool saslIR = HasCapability(*caps, "SASL-IR");
  if (mechanism == OAuthMechanism::kOAuthBearer) {
    return authenticate(ctx, "OAUTHBEARER", *bearer, saslIR, kOAuthBearerFailureAnswer);
  }
  return authenticate(ctx, "XOAUTH2", *xoauth2, saslIR, kXOAuth2FailureAnswer);
}

base::Error Client::authenticate(const base::Context& ctx, std::string_view mechanism,
                                 std::string_view message, bool initialResponse,
                                 std::optional<std::string_view> failureAnswer) {
  const std::string prefix = fmt::format("authenticate {}", base::AsciiLower(mechanism));
  const std::string response = Base64Encode(message);
  auto send = [&](std::string_view line, std::string_view payload) {
    std::string_view shown = cfg_.exposeCredentials ? payload : "***";
    return conn_->WriteLineDebug(fmt::format("{}{}", line, payload),
                                 fmt::format("{}{}", line, shown));
  };

  auto watch = conn_->WithContext(ctx);
  const std::string tag = conn_->NextTag();
  const std::string command = fmt::format("{} AUTHENTICATE {}", tag, mechanism);
  base::Error err = initialResponse ? send(command + " ", response) : conn_->WriteLine(command);
  if (err) return base::Wrap(prefix + " write", err);
  bool responded = initialResponse;
  std::optional<OAuthFailure> failure;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto line = conn_->ReadLine();
    if (!line.Ok()) return base::Wrap(prefix, line.Err());
    Response r = ParseLine(*line);
    if (IsTagged(r, tag)) {
      base::Error status = CheckStatus(r);
      if (!status) {
        caps_.reset();
        return {};
      }
      if (!base::Is(status, ErrServerNO)) return base::Wrap(prefix, status);
      std::string detail = fmt::format("AUTHENTICATE {}: {}", mechanism, r.rest);
      if (failure) {
        std::string reported = describeFailure(*failure);
        if (!reported.empty()) detail += fmt::format(" ({})", reported);
      }
      return base::Error::WithCause(fmt::format("{}: {}", ErrAuthFailed, detail), ErrAuthFailed);
    }
    if (!IsContinuation(r)) continue;
    if (!responded) {
      err = send("", response);
      responded = true;
    } else if (failureAnswer && !failure) {
      // The challenge is the server's report on the refused token; the
      // answer lets it complete with NO.
      auto json = Base64Decode(r.status);
      failure = json.Ok() ? ParseOAuthFailure(*json) : OAuthFailure{};
      err = send("", *failureAnswer);
    } else {
      // A challenge the mechanism has no answer for: cancel, the server then
      // completes with BAD.
      err = conn_->WriteLine("*");
    }
    if (err) return base::Wrap(prefix + " write", err);
  }
}

}  // namespace imapclient
