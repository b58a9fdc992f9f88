#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace oauth {

// A credential the authorization server refuses for good (invalid_client,
// invalid_grant, unauthorized_client): a restart cannot cure it.
extern const base::Error ErrCredentialRejected;

// What a token endpoint granted.
struct Grant {
  std::string accessToken;
  std::string refreshToken;           // empty unless the server issued one
  base::Clock::duration expiresIn{};  // as the server said; a default when it said nothing
  std::string scope;
};

// A token endpoint's answer: the grant, or the server's refusal with its
// `error` and `error_description`.
struct TokenReply {
  Grant granted;
  std::string errorCode;         // the OAuth `error`, empty on success
  std::string errorDescription;  // may be empty
  long status = 0;               // the HTTP status
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Posts `form` to the token endpoint `tokenURL` and reads the answer. A
// transport failure, an answer that is not the JSON an endpoint gives, or an
// OAuth error is an error whose text carries the server's `error` and
// `error_description` (never a secret of the request); the permanent
// refusals wrap ErrCredentialRejected.
base::Result<Grant> RequestToken(const base::Context& ctx, const std::string& tokenURL,
                                 const FormFields& form);

// As RequestToken, but an OAuth error answer is given as a reply rather than
// an error (the device grant polls through authorization_pending and
// slow_down). Only transport faults and unreadable answers are errors.
base::Result<TokenReply> PostTokenRequest(const base::Context& ctx, const std::string& url,
                                          const FormFields& form);

}  // namespace oauth
