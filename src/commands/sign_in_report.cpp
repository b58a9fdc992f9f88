/*
 * Describes the configured sign-in and, for OAuth 2.0, obtains a token to show that the endpoint
 * answers. It does not log in to the mail server; a failed token request is the only error it
 * returns.
 */
#include "commands/sign_in_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace commands {

namespace {

std::string mechanismText(const std::string& mechanism) {
  if (mechanism == "xoauth2") return "XOAUTH2";
  if (mechanism == "oauthbearer") return "OAUTHBEARER";
  return "OAUTHBEARER or XOAUTH2, as the server offers";
}

// Minutes, or seconds for a token that lives less than two minutes.
std::string lifetimeText(base::Clock::duration left) {
  using namespace std::chrono;
  // An expired token shows as "0 s" rather than a negative time. Minutes start at 120 seconds and
  // round down, so 119 gives "119 s" and 179 gives "2 min".
  const auto seconds = std::max<int64_t>(duration_cast<std::chrono::seconds>(left).count(), 0);
  if (seconds < 120) return fmt::format("{} s", seconds);
  return fmt::format("{} min", seconds / 60);
}

}  // namespace

base::Error SignInReport(const base::Context& ctx, const config::Config& cfg,
                         oauth::TokenKeeper* tokens,
                         const std::function<void(std::string_view)>& println) {
  if (tokens == nullptr) {
    println("✓ sign-in: password (LOGIN, or AUTHENTICATE PLAIN where the server disables LOGIN)");
    return {};
  }
  println(fmt::format("✓ sign-in: OAuth 2.0 ({}), mechanism {}", tokens->Kind(),
                      mechanismText(cfg.imap.oauth2.mechanism)));
  auto token = tokens->Token(ctx);
  if (!token) {
    println(fmt::format("✗ token endpoint {}: {}", tokens->TokenURL(), token.Err()));
    return token.Err();
  }
  // Read after the token request, so that it reflects the token just obtained.
  const auto expiresAt = tokens->ExpiresAt().value_or(base::Clock::now());
  println(fmt::format("✓ token endpoint {} reached: the token is valid for another {}",
                      tokens->TokenURL(), lifetimeText(expiresAt - base::Clock::now())));
  return {};
}

}  // namespace commands
