#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "log/log.h"
#include "oauth/token_keeper.h"

namespace commands {

// Prints how the doctor signs in: the method and mechanism and, with OAuth
// 2.0, the token endpoint reached and the token's remaining lifetime (never
// the token). Gives the token keeper to sign in with (none with a
// password), or the error that leaves no token.
base::Result<std::shared_ptr<oauth::TokenKeeper>> SignInReport(
    const base::Context& ctx, const config::Config& cfg, const logging::Logger& logger,
    const std::function<void(std::string_view)>& println);

}  // namespace commands
