#include "oauth/device_sign_in.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/quote.h"
#include "http/http_client.h"

namespace oauth {

const base::Error ErrSignInNotConfigured = base::Error::New("the device sign-in is not configured");

namespace {

constexpr char kDeviceCodeGrant[] = "urn:ietf:params:oauth:grant-type:device_code";
// RFC 8628, section 3.2 and 3.5: the interval when the server names none,
// and what slow_down adds to it.
constexpr std::chrono::seconds kDefaultInterval{5};
constexpr std::chrono::seconds kSlowDownStep{5};
// The lifetime of a code when the server does not say (Microsoft's and
// Google's are 15 and 30 minutes).
constexpr std::chrono::seconds kDefaultCodeLifetime{15 * 60};
constexpr std::chrono::seconds kRequestTimeout{60};

// What the device authorization endpoint answered.
struct DeviceCode {
  std::string code;
  std::string userCode;
  std::string verificationURI;
  std::string verificationURIComplete;
  std::chrono::seconds expiresIn{};
  std::chrono::seconds interval{};
};

bool isRefusal(const std::string& code) {
  return code == "invalid_client" || code == "unauthorized_client" || code == "invalid_grant";
}

// "server said <code>: <description>" for an OAuth error answer.
std::string serverSaid(const std::string& code, const std::string& description) {
  std::string text = "the server answered " + base::Quote(code);
  if (!description.empty()) text += ": " + description;
  return text;
}

std::string stringOf(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::chrono::seconds secondsOf(const nlohmann::json& doc, const char* name,
                               std::chrono::seconds fallback) {
  const auto it = doc.find(name);
  if (it == doc.end()) return fallback;
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return std::chrono::seconds(it->get<int64_t>());
  }
  // Some servers send numbers as strings.
  if (it->is_string()) {
    try {
      const long long value = std::stoll(it->get<std::string>());
      if (value >= 0) return std::chrono::seconds(value);
    } catch (const std::exception&) {
      // not a number: the fallback
    }
  }
  return fallback;
}

base::Result<DeviceCode> requestDeviceCode(const base::Context& ctx, const Settings& settings) {
  http::Request request;
  request.method = "POST";
  request.url = settings.deviceAuthorizationURL;
  request.headers = {{"Accept", "application/json"}};
  request.form = {{"client_id", settings.clientID}};
  if (!settings.clientSecret.empty())
    request.form.emplace_back("client_secret", settings.clientSecret);
  if (!settings.scope.empty()) request.form.emplace_back("scope", settings.scope);
  request.timeout = kRequestTimeout;
  auto response = http::Send(ctx, request);
  if (!response) return response.Err();

  const nlohmann::json doc = nlohmann::json::parse(response->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Errorf("the answer (HTTP {}) is not the JSON object of an OAuth server",
                        response->status);
  }
  const std::string errorCode = stringOf(doc, "error");
  if (!errorCode.empty() || response->status != 200) {
    const std::string text = fmt::format("HTTP {}, {}", response->status,
                                         serverSaid(errorCode.empty() ? "no error code" : errorCode,
                                                    stringOf(doc, "error_description")));
    if (isRefusal(errorCode)) return base::Error::WithCause(text, ErrCredentialRejected);
    return base::Error::New(text);
  }
  DeviceCode code;
  code.code = stringOf(doc, "device_code");
  code.userCode = stringOf(doc, "user_code");
  code.verificationURI = stringOf(doc, "verification_uri");
  if (code.verificationURI.empty()) code.verificationURI = stringOf(doc, "verification_url");
  code.verificationURIComplete = stringOf(doc, "verification_uri_complete");
  code.expiresIn = secondsOf(doc, "expires_in", kDefaultCodeLifetime);
  code.interval = secondsOf(doc, "interval", kDefaultInterval);
  if (code.code.empty() || code.userCode.empty() || code.verificationURI.empty()) {
    return base::Error::New("the answer lacks device_code, user_code or verification_uri");
  }
  return code;
}

base::Error tellUser(base::Writer& out, const DeviceCode& code) {
  std::string text = fmt::format("To sign in, open {} in a browser and enter the code {}.\n",
                                 code.verificationURI, code.userCode);
  if (!code.verificationURIComplete.empty()) {
    text += fmt::format("Or open {}, which carries the code.\n", code.verificationURIComplete);
  }
  text += fmt::format("The code is good for {} minutes. Waiting for the sign-in...\n",
                      (code.expiresIn.count() + 59) / 60);
  return out.Write(text);
}

base::Result<Grant> poll(const base::Context& ctx, const Settings& settings, const DeviceCode& code,
                         const PollWait& wait) {
  FormFields form = {
      {"grant_type", kDeviceCodeGrant},
      {"device_code", code.code},
      {"client_id", settings.clientID},
  };
  if (!settings.clientSecret.empty()) form.emplace_back("client_secret", settings.clientSecret);
  const base::Clock::time_point expires = base::Clock::now() + code.expiresIn;
  base::Clock::duration interval = code.interval;
  for (;;) {
    if (wait(ctx, interval)) return base::Wrap("waiting for the sign-in", ctx.Err());
    if (base::Clock::now() >= expires) {
      return base::Error::New("the code expired before the sign-in was completed; sign in again");
    }
    auto reply = PostTokenRequest(ctx, settings.tokenURL, form);
    if (!reply) return base::Wrap("token endpoint", reply.Err());
    const std::string& errorCode = reply->errorCode;
    if (errorCode.empty()) return reply->granted;
    if (errorCode == "authorization_pending") continue;
    if (errorCode == "slow_down") {
      interval += kSlowDownStep;
      continue;
    }
    if (errorCode == "access_denied") {
      return base::Error::New("the sign-in was declined in the browser");
    }
    if (errorCode == "expired_token") {
      return base::Error::New("the code expired before the sign-in was completed; sign in again");
    }
    const std::string text = "token endpoint: " + serverSaid(errorCode, reply->errorDescription);
    if (isRefusal(errorCode)) return base::Error::WithCause(text, ErrCredentialRejected);
    return base::Error::New(text);
  }
}

base::Error checkSettings(const Settings& settings) {
  struct Required {
    const std::string& value;
    const char* key;
  };
  const Required required[] = {
      {settings.deviceAuthorizationURL, "imap.oauth2.device_authorization_url"},
      {settings.tokenURL, "imap.oauth2.token_url"},
      {settings.clientID, "imap.oauth2.client_id"},
  };
  for (const auto& r : required) {
    if (r.value.empty()) {
      return base::Error::WithCause(fmt::format("{} is not set", r.key), ErrSignInNotConfigured);
    }
  }
  return {};
}

}  // namespace

base::Result<Grant> DeviceSignIn(const base::Context& ctx, const Settings& settings,
                                 base::Writer& out, const PollWait& wait) {
  if (auto err = checkSettings(settings)) return base::Wrap("device sign-in", err);
  auto code = requestDeviceCode(ctx, settings);
  if (!code) return base::Wrap("device authorization endpoint", code.Err());
  if (auto err = tellUser(out, *code)) return base::Wrap("show the sign-in code", err);
  const PollWait realWait = [](const base::Context& c, base::Clock::duration d) {
    return c.WaitFor(d);
  };
  auto grant = poll(ctx, settings, *code, wait ? wait : realWait);
  if (!grant) return base::Wrap("device sign-in", grant.Err());
  if (grant->refreshToken.empty()) {
    return base::Error::New(
        "device sign-in: the server issued no refresh token; ask for the offline_access scope");
  }
  return grant;
}

}  // namespace oauth
