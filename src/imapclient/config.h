#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/writer.h"

namespace imapclient {

// Which SASL mechanism carries an OAuth 2.0 bearer token.
enum class OAuthMechanism {
  Auto,         // OAUTHBEARER when the server offers it, else XOAUTH2
  XOAuth2,      // sent even when the server does not announce it
  OAuthBearer,  // likewise
};

// Connection settings; the client keeps its own copy.
struct Config {
  std::string Host;  // an IPv6 literal comes with its brackets
  int Port = 0;
  std::string Username;  // sent by SignIn and Reconnect
  std::string Password;
  // Gives the OAuth 2.0 access token SignIn uses; unset: LOGIN with the
  // password.
  std::function<base::Result<std::string>(const base::Context&)> AccessToken;
  // Told of a token the server refused, so that the next one is a new one.
  std::function<void(const std::string&)> TokenRefused;
  OAuthMechanism Mechanism = OAuthMechanism::Auto;
  bool TLS = false;                     // TLS from the first byte
  bool InsecurePlaintext = false;       // no TLS at all; wins over TLS
  std::string Mailbox;                  // what Reconnect selects again; empty means none
  base::Writer* DebugWriter = nullptr;  // receives the transcript; not owned
  bool ExposeCredentials = false;       // the transcript shows LOGIN and AUTHENTICATE unmasked
};

}  // namespace imapclient
