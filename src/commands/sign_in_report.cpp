#include "commands/sign_in_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "service/sign_in.h"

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
  const auto seconds = std::max<int64_t>(duration_cast<std::chrono::seconds>(left).count(), 0);
  if (seconds < 120) return fmt::format("{} s", seconds);
  return fmt::format("{} min", seconds / 60);
}

}  // namespace

base::Result<std::shared_ptr<oauth::TokenKeeper>> SignInReport(
    const base::Context& ctx, const config::Config& cfg, const logging::Logger& logger,
    const std::function<void(std::string_view)>& println) {
  if (cfg.IMAP.Auth == config::SignIn::kPassword) {
    println("✓ sign-in: password (LOGIN, or AUTHENTICATE PLAIN where the server disables LOGIN)");
    return std::shared_ptr<oauth::TokenKeeper>();
  }
  auto tokens = service::NewTokenKeeper(cfg, logger);
  if (!tokens) {
    println(fmt::format("✗ sign-in: OAuth 2.0: {}", tokens.Err()));
    return tokens.Err();
  }
  const oauth::TokenKeeper& keeper = **tokens;
  println(fmt::format("✓ sign-in: OAuth 2.0 ({}), mechanism {}", keeper.Kind(),
                      mechanismText(cfg.IMAP.OAuth2.Mechanism)));
  auto token = (*tokens)->Token(ctx);
  if (!token) {
    println(fmt::format("✗ token endpoint {}: {}", keeper.TokenURL(), token.Err()));
    return token.Err();
  }
  const auto expiresAt = keeper.ExpiresAt().value_or(base::Clock::now());
  println(fmt::format("✓ token endpoint {} reached: the token is valid for another {}",
                      keeper.TokenURL(), lifetimeText(expiresAt - base::Clock::now())));
  return tokens;
}

}  // namespace commands
