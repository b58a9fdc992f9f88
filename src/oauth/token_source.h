#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "oauth/token_endpoint.h"

namespace oauth {

// One way of getting an access token from an authorization server.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // Asks the server for a new token.
  virtual base::Result<Grant> Fetch(const base::Context& ctx) = 0;
  // What the doctor and the log call it: "client credentials", "client
  // certificate", "refresh token", "service account".
  virtual std::string Kind() const = 0;
  // The endpoint it asks.
  virtual std::string TokenURL() const = 0;
};

}  // namespace oauth
