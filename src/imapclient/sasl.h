#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace imapclient {

// Standard base64 with padding and no line breaks, as AUTHENTICATE wants it.
std::string Base64Encode(std::string_view data);
// Refuses anything but padded standard base64 (whitespace included).
base::Result<std::string> Base64Decode(std::string_view text);

// The client's first message of each mechanism, before base64. Each refuses
// CR, LF and NUL (ErrUnsafeText), and whatever else would end a field early.

// RFC 4616, without an authorisation identity.
base::Result<std::string> PlainMessage(std::string_view user, std::string_view password);
// Google's and Microsoft's XOAUTH2.
base::Result<std::string> XOAuth2Message(std::string_view user, std::string_view token);
// RFC 7628, the user name escaped as a GS2 saslname (RFC 5801).
base::Result<std::string> OAuthBearerMessage(std::string_view user, std::string_view host, int port,
                                             std::string_view token);

// What a server says when it refuses a bearer token (RFC 7628 §3.2.2),
// decoded from its JSON; fields it left out stay empty.
struct OAuthFailure {
  std::string status;
  std::string schemes;
  std::string scope;
};
OAuthFailure ParseOAuthFailure(std::string_view json);

}  // namespace imapclient
