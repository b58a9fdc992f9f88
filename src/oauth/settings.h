#pragma once

#include <string>

namespace oauth {

// What the token sources are built from (the imap.oauth2 settings).
struct Settings {
  std::string TokenURL;
  std::string ClientID;
  std::string ClientSecret;
  std::string Scope;
  std::string ClientCertificateFile;
  std::string ClientKeyFile;
  std::string RefreshToken;
  std::string ServiceAccountFile;
  std::string DeviceAuthorizationURL;
  std::string Subject;  // the mailbox's user, for a service account
  // Where a refresh token the server issued is kept; it wins over the
  // configured one.
  std::string RefreshTokenFile;
};

}  // namespace oauth
