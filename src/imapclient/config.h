#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/writer.h"

namespace imapclient {

// Which SASL mechanism carries an OAuth 2.0 bearer token.
enum class OAuthMechanism {
  kAuto,         // OAUTHBEARER when the server offers it, else XOAUTH2
  kXOAuth2,      // sent even when the server does not announce it
  kOAuthBearer,  // likewise
};

// Connection settings; the client keeps its own copy.
struct Config {
  std::string host;  // an IPv6 literal comes with its brackets
  int port = 0;
  std::string username;  // sent by SignIn and Reconnect
  std::string password;
  // Gives the OAuth 2.0 access token SignIn uses; unset: LOGIN with the
  // password.
  std::function<base::Result<std::string>(const base::Context&)> accessToken;
  // Told of a token the server refused, so that the next one is a new one.
  std::function<void(const std::string&)> tokenRefused;
  OAuthMechanism mechanism = OAuthMechanism::kAuto;
  bool tls = false;                     // TLS from the first byte
  bool insecurePlaintext = false;       // no TLS at all; wins over tls
  std::string mailbox;                  // what Reconnect selects again; empty means none
  base::Writer* debugWriter = nullptr;  // receives the transcript; not owned
  bool exposeCredentials = false;       // the transcript shows LOGIN and AUTHENTICATE unmasked
};

}  // namespace imapclient
