#pragma once

#include <string>

#include "oauth/settings.h"
#include "oauth/token_source.h"

namespace oauth {

// The client credentials grant with a client secret: the application signs
// in as itself (grant_type=client_credentials, client_id, client_secret,
// scope).
class ClientSecretSource : public TokenSource {
 public:
  // Uses TokenURL, clientID, clientSecret and Scope.
  explicit ClientSecretSource(const Settings& settings);

  base::Result<Grant> Fetch(const base::Context& ctx) override;
  std::string Kind() const override { return "client credentials"; }
  std::string TokenURL() const override { return tokenURL_; }

 private:
  std::string tokenURL_;
  std::string clientID_;
  std::string clientSecret_;
  std::string scope_;
};

}  // namespace oauth
