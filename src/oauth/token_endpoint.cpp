#include "oauth/token_endpoint.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/parse_int.h"
#include "base/quote.h"
#include "base/strings.h"
#include "http/http_client.h"

namespace oauth {

const base::Error ErrCredentialRejected = base::Error::New("credential rejected");

namespace {

using namespace std::chrono_literals;

// A stuck endpoint must not hold a mailbox's sign-in for good: the service's
// context only ends at shutdown.
constexpr auto kRequestTimeout = 60s;
// Token answers are small; a bigger one is not a token endpoint's.
constexpr size_t kMaxAnswerBytes = 1 << 20;
// RFC 6749 lets a server leave out expires_in and document the lifetime
// elsewhere; an hour is what the large providers grant, and a token that
// runs out sooner is renewed when the IMAP server refuses it.
constexpr auto kDefaultLifetime = 1h;
// Beyond this a lifetime is kept at it, so that time points cannot overflow.
constexpr auto kMaxLifetime = std::chrono::hours(24 * 365);
// How much of an answer that is not a token an error text shows.
constexpr size_t kExcerptBytes = 120;
constexpr size_t kDescriptionBytes = 400;

// The form fields whose values must never appear in a text we write, even
// when a server echoes them back.
bool isSecretField(std::string_view name) {
  for (std::string_view secret : {"client_secret", "client_assertion", "assertion", "refresh_token",
                                  "code", "device_code", "code_verifier", "password"}) {
    if (name == secret) return true;
  }
  return false;
}

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void replaceAll(std::string& text, const std::string& what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

// `text` from the server without the request's secrets, as sent or encoded.
std::string withoutSecrets(std::string text, const FormFields& form) {
  for (const auto& [name, value] : form) {
    if (!isSecretField(name)) continue;
    replaceAll(text, value, "[redacted]");
    replaceAll(text, percentEncoded(value), "[redacted]");
  }
  return text;
}

// Server text for one line of an error: secrets out, runs of white space as
// one blank, at most `limit` bytes, control characters escaped.
std::string shortened(std::string_view raw, const FormFields& form, size_t limit) {
  std::string text = withoutSecrets(std::string(raw), form);
  std::string flat;
  bool blank = false;
  for (const char c : base::TrimSpace(text)) {
    if (base::kAsciiSpace.find(c) != std::string_view::npos) {
      blank = true;
      continue;
    }
    if (blank) flat += ' ';
    blank = false;
    flat += c;
  }
  if (flat.size() > limit) {
    size_t cut = limit;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(flat[cut]) & 0xC0) == 0x80) --cut;
    flat.resize(cut);
    flat += "…";
  }
  return base::Escaped(flat);
}

std::string headerOf(const http::Response& resp, const std::string& name) {
  const auto it = resp.headers.find(name);
  return it == resp.headers.end() ? std::string() : it->second;
}

// "502 Bad Gateway (text/html)" for an error text.
std::string statusText(const http::Response& resp) {
  std::string out = std::to_string(resp.status);
  if (!resp.reason.empty()) out += " " + base::Escaped(resp.reason);
  const std::string type = headerOf(resp, "content-type");
  out += type.empty() ? " (no content type)" : " (" + base::Escaped(type) + ")";
  return out;
}

std::optional<std::string> stringField(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The lifetime from expires_in: seconds as a number or, as some servers
// send it, a string of digits.
base::Result<base::Clock::duration> lifetimeOf(const nlohmann::json& doc) {
  const auto it = doc.find("expires_in");
  if (it == doc.end() || it->is_null())
    return std::chrono::duration_cast<base::Clock::duration>(kDefaultLifetime);
  double seconds = -1;
  if (it->is_number()) {
    seconds = it->get<double>();
  } else if (it->is_string()) {
    const auto parsed = base::ParseInt<int64_t>(base::TrimSpace(it->get_ref<const std::string&>()));
    if (parsed) seconds = static_cast<double>(*parsed);
  }
  if (!std::isfinite(seconds) || seconds < 0) {
    std::string shown = it->dump();
    if (shown.size() > 40) shown = shown.substr(0, 40) + "…";
    return base::Errorf("invalid expires_in {}", base::Escaped(shown));
  }
  const auto maxSeconds = std::chrono::duration<double>(kMaxLifetime).count();
  return std::chrono::duration_cast<base::Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, maxSeconds)));
}

base::Result<Grant> grantOf(const nlohmann::json& doc) {
  Grant grant;
  auto access = stringField(doc, "access_token");
  if (!access || access->empty()) return base::Error::New("the answer holds no access_token");
  grant.accessToken = std::move(*access);
  // Only a bearer token can be sent in the IMAP sign-in; another kind would
  // be refused there with a far less telling reason.
  if (const auto type = stringField(doc, "token_type");
      type && !type->empty() && !base::EqualFoldAscii(*type, "bearer")) {
    return base::Errorf("the token is of type {}, not a bearer token",
                        base::Quote(type->substr(0, 40)));
  }
  auto lifetime = lifetimeOf(doc);
  if (!lifetime) return lifetime.Err();
  grant.expiresIn = *lifetime;
  grant.refreshToken = stringField(doc, "refresh_token").value_or("");
  grant.scope = stringField(doc, "scope").value_or("");
  return grant;
}

// Whether `url` may be asked: the request carries secrets, so only over TLS,
// or in the clear to this machine itself.
bool safeToAsk(const std::string& url) {
  if (base::StartsWithFoldAscii(url, "https://")) return true;
  if (!base::StartsWithFoldAscii(url, "http://")) return false;
  const std::string_view rest = std::string_view(url).substr(7);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  for (std::string_view loopback : {"127.0.0.1", "localhost", "[::1]"}) {
    if (base::EqualFoldAscii(host, loopback) ||
        (base::StartsWithFoldAscii(host, loopback) && host.size() > loopback.size() &&
         host[loopback.size()] == ':')) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<TokenReply> PostTokenRequest(const base::Context& ctx, const std::string& url,
                                          const FormFields& form) {
  if (!safeToAsk(url)) {
    return base::Errorf("token endpoint {}: not an https URL, and the request carries secrets",
                        url);
  }
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.form = form;
  request.timeout = kRequestTimeout;
  request.maxBodyBytes = kMaxAnswerBytes;
  auto sent = http::Send(ctx, request);
  if (!sent) return base::Wrap("token endpoint", sent.Err());
  const http::Response& resp = *sent;

  TokenReply reply;
  reply.status = resp.status;
  const bool success = resp.status >= 200 && resp.status < 300;
  const auto doc = nlohmann::json::parse(resp.body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    // Some servers give their refusal with 200.
    if (auto code = stringField(doc, "error"); code && !code->empty()) {
      reply.errorCode = std::move(*code);
      reply.errorDescription = stringField(doc, "error_description").value_or("");
      return reply;
    }
    if (success) {
      auto grant = grantOf(doc);
      if (!grant) return base::Wrapf(grant.Err(), "token endpoint {}", url);
      reply.granted = std::move(grant).Value();
      return reply;
    }
  }
  if (resp.body.empty()) {
    return base::Errorf("token endpoint {} answered {} with no body", url, statusText(resp));
  }
  return base::Errorf("token endpoint {} answered {}, not a token: \"{}\"", url, statusText(resp),
                      shortened(resp.body, form, kExcerptBytes));
}

base::Result<Grant> RequestToken(const base::Context& ctx, const std::string& tokenURL,
                                 const FormFields& form) {
  auto reply = PostTokenRequest(ctx, tokenURL, form);
  if (!reply) return reply.Err();
  if (reply->errorCode.empty()) return std::move(reply->granted);

  std::string text =
      fmt::format("token endpoint {} refused: {}", tokenURL, shortened(reply->errorCode, form, 80));
  if (!reply->errorDescription.empty()) {
    text += " (" + shortened(reply->errorDescription, form, kDescriptionBytes) + ")";
  }
  const std::string& code = reply->errorCode;
  if (code == "invalid_client" || code == "invalid_grant" || code == "unauthorized_client") {
    return base::Error::WithCause(std::move(text), ErrCredentialRejected);
  }
  return base::Error::New(std::move(text));
}

}  // namespace oauth
