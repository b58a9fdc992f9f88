#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/writer.h"
#include "oauth/settings.h"
#include "oauth/token_endpoint.h"

namespace oauth {

// A setting the device sign-in needs is not set (device_authorization_url,
// token_url, client_id); the error names it.
extern const base::Error ErrSignInNotConfigured;

// Waits `interval` between two polls, or less when `ctx` ends; returns
// true when it ended. Tests give one that records the intervals.
using PollWait = std::function<bool(const base::Context& ctx, base::Clock::duration interval)>;

// The device authorization grant (RFC 8628): asks the device authorization
// endpoint for a code, tells the user on `out` where to enter it, and polls
// the token endpoint until the user has signed in, declined, or the code
// expired, or until `ctx` ends. The grant must carry a refresh token, which
// the service keeps. A refused client wraps ErrCredentialRejected.
base::Result<Grant> DeviceSignIn(const base::Context& ctx, const Settings& settings,
                                 base::Writer& out, const PollWait& wait = {});

}  // namespace oauth
