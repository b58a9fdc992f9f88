#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "oauth/settings.h"
#include "oauth/token_source.h"

namespace oauth {

// The client credentials grant with a signed JWT in place of a secret
// (RFC 7523, section 2.2), as Microsoft's identity platform takes it from an
// application with a certificate: the JWT names the certificate by its
// x5t#S256 thumbprint and is signed by its key.
class ClientAssertionSource : public TokenSource {
 public:
  // Reads the key and the certificate of `settings` and checks that they
  // belong together. Errors name the settings and files, never the key.
  static base::Result<std::unique_ptr<ClientAssertionSource>> New(const Settings& settings);

  base::Result<Grant> Fetch(const base::Context& ctx) override;
  std::string Kind() const override { return "client certificate"; }
  std::string TokenURL() const override { return tokenURL_; }

  // The signed assertion as made at `now`: valid from then for ten minutes.
  base::Result<std::string> Assertion(base::SysClock::time_point now) const;

 private:
  ClientAssertionSource(const Settings& settings, std::string keyPEM, std::string thumbprint);

  std::string tokenURL_;
  std::string clientID_;
  std::string scope_;
  std::string keyPEM_;
  std::string thumbprint_;
};

}  // namespace oauth
