#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "oauth/settings.h"
#include "oauth/token_source.h"

namespace oauth {

// What a Google service account key file (JSON) holds that the grant needs.
struct ServiceAccountKey {
  std::string clientEmail;
  std::string privateKey;    // PEM
  std::string privateKeyID;  // may be empty
  std::string tokenURI;      // may be empty
};

// Reads the key file at `path`. Errors name the file and the field that is
// missing or wrong, never a value of the key.
base::Result<ServiceAccountKey> ReadServiceAccountKey(const std::string& path);

// Google's service account: a JWT signed by the account's key is the grant
// itself (RFC 7523, section 2.1). With domain-wide delegation its subject is
// the mailbox's user, whose mail the token then reads.
class ServiceAccountSource : public TokenSource {
 public:
  // Reads the key file of `settings`. The token URL is the settings' or
  // else the file's token_uri; the scope defaults to full mail access.
  static base::Result<std::unique_ptr<ServiceAccountSource>> New(const Settings& settings);

  base::Result<Grant> Fetch(const base::Context& ctx) override;
  std::string Kind() const override { return "service account"; }
  std::string TokenURL() const override { return tokenURL_; }

  // The signed grant as made at `now`: valid for an hour.
  base::Result<std::string> Assertion(base::SysClock::time_point now) const;

 private:
  ServiceAccountSource(ServiceAccountKey key, std::string tokenURL, std::string scope,
                       std::string subject);

  ServiceAccountKey key_;
  std::string tokenURL_;
  std::string scope_;
  std::string subject_;
};

}  // namespace oauth
