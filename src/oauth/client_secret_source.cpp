#include "oauth/client_secret_source.h"

namespace oauth {

ClientSecretSource::ClientSecretSource(const Settings& settings)
    : tokenURL_(settings.tokenURL),
      clientID_(settings.clientID),
      clientSecret_(settings.clientSecret),
      scope_(settings.scope) {}

base::Result<Grant> ClientSecretSource::Fetch(const base::Context& ctx) {
  FormFields form = {{"grant_type", "client_credentials"},
                     {"client_id", clientID_},
                     {"client_secret", clientSecret_}};
  if (!scope_.empty()) form.emplace_back("scope", scope_);
  return RequestToken(ctx, tokenURL_, form);
}

}  // namespace oauth
