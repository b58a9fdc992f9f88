#pragma once

#include <string>

namespace oauth {

// What the token sources are built from (the imap.oauth2 settings).
struct Settings {
  std::string tokenURL;
  std::string clientID;
  std::string clientSecret;
  std::string scope;
  std::string clientCertificateFile;
  std::string clientKeyFile;
  std::string refreshToken;
  std::string serviceAccountFile;
  std::string deviceAuthorizationURL;
  std::string subject;  // the mailbox's user, for a service account
  // Where a refresh token the server issued is kept; it wins over the
  // configured one.
  std::string refreshTokenFile;
};

}  // namespace oauth
