#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "oauth/token_keeper.h"

namespace commands {

// Prints how the doctor signs in: the method and mechanism and, with the
// token keeper of OAuth 2.0 (none: a password), the token endpoint reached
// and the token's remaining lifetime (never the token). Fails when no token
// can be had.
base::Error SignInReport(const base::Context& ctx, const config::Config& cfg,
                         oauth::TokenKeeper* tokens,
                         const std::function<void(std::string_view)>& println);

}  // namespace commands
