#pragma once

// A real OAuth 2.0 authorization server for the tests: oidc-provider (npm)
// run by Node.js from the build tree (tests/support/oauth_server/, installed
// with `npm ci` when the build is configured; its npm.log says why when that
// fails), over HTTPS on 127.0.0.1 with a certificate from the test CA.
//
//   std::string error;
//   auto oauth = OAuthServer::Launch({.accessTokenLifetime = 3s}, error);
//   ASSERT_NE(oauth, nullptr) << error;
//   auto dovecot = DovecotServer::LaunchWithOAuth(*oauth, error);
//   ASSERT_NE(dovecot, nullptr) << error;
//   auto account = dovecot->NewAccount();      // its password for test setup
//   auto user = oauth->NewUser(account.user);  // its clients and refresh token
//   ASSERT_TRUE(user.Ok()) << user.Err();
//   setenv("SSL_CERT_FILE", oauth->CAFile().c_str(), 1);  // quorbit's too
//   // client credentials: oauth->TokenURL(), user->Service.Id, .Secret
//   // refresh token:      oauth->TokenURL(), user->Device, user->refreshToken
//   // later: oauth->RevokeClient(user->Service), oauth->Stats()
//
// (With Options::MailboxUser set, Launch makes that user at once:
// ServiceClient, DeviceClient, InitialRefreshToken.)
//
// What it grants:
// - access tokens are opaque and live Options::AccessTokenLifetime (60 s by
//   default; SetLifetimes changes it for tokens granted afterwards, so a test
//   that needs expiry sets a few seconds instead of waiting out a minute);
// - every access token names its mailbox user in the claim "email", which
//   introspection shows and Dovecot's oauth2 passdb matches against the
//   user name of the sign-in (see DovecotServer::LaunchWithOAuth): for client
//   credentials the client's user, for refresh and device grants the user
//   who signed in (MintRefreshToken, ApproveDevice);
// - refresh tokens rotate (Options::RotateRefreshTokens): each use gives a
//   new one and retires the old; presenting a retired one again revokes the
//   whole grant, as a stolen token would;
// - a revoked client (RevokeClient) is refused at the token endpoint with
//   HTTP 401 invalid_client (oauth::RequestToken: ErrCredentialRejected),
//   and its tokens introspect as inactive, so Dovecot refuses them;
// - the endpoints: token, introspection, revocation, device authorization
//   (RFC 8628; ApproveDevice or DenyDevice stand in for the browser). A
//   device sign-in gives a refresh token when its scope asks for
//   offline_access, or asks for no scope at all ("offline_access mail" then).
//
// Clients authenticate with client_secret_post unless told otherwise; the
// introspection client (for Dovecot) with client_secret_basic.
//
// The server runs until Stop or the object goes; a server that does not come
// up fails Launch at once with why and the end of its log (a missing Node.js
// or npm install, a crash), or after 15 s when it hangs.
// QUORBIT_KEEP_SERVERS=1 keeps its directory (/tmp/quorbit-oauth-*) for a look.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/child_process.h"
#include "base/error.h"
#include "base/result.h"

namespace testsupport {

struct OAuthClient {
  std::string id;
  std::string secret;  // empty for a public client
  std::string user;    // the mailbox user of its client-credentials tokens; may be empty
};

// What the server granted and refused so far (every error answer, polls
// told authorization_pending too), by grant_type
// ("client_credentials", "refresh_token",
// "urn:ietf:params:oauth:grant-type:device_code").
// A mailbox user's clients and sign-in.
struct OAuthUser {
  std::string name;
  OAuthClient service;       // client_credentials; its tokens name Name
  OAuthClient device;        // device_code and refresh_token
  std::string refreshToken;  // of Device for Name, as if Name had signed in
};

struct OAuthStats {
  std::map<std::string, int> granted;
  std::map<std::string, int> refused;
};

class OAuthServer {
 public:
  enum class ClientKind {
    kService,  // client_credentials
    kDevice,   // device_code and refresh_token
  };
  static constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

  struct Options {
    // When set, Launch makes ServiceClient and DeviceClient for this user
    // and an InitialRefreshToken of DeviceClient for them.
    std::string mailboxUser = {};
    std::chrono::seconds accessTokenLifetime{60};
    std::chrono::seconds refreshTokenLifetime{24 * 60 * 60};
    bool rotateRefreshTokens = true;
    // How ServiceClient and DeviceClient authenticate: client_secret_post,
    // client_secret_basic, or none (a public client: DeviceClient only).
    std::string clientAuthMethod = "client_secret_post";
  };

  // Starts a server; null with the reason in `error` when it does not come up.
  static std::unique_ptr<OAuthServer> Launch(const Options& options, std::string& error);
  ~OAuthServer();  // stops it
  OAuthServer(const OAuthServer&) = delete;
  OAuthServer& operator=(const OAuthServer&) = delete;

  std::string Issuer() const { return issuer_; }  // https://127.0.0.1:<port>
  int Port() const { return port_; }
  const std::string& TokenURL() const { return tokenURL_; }
  const std::string& IntrospectionURL() const { return introspectionURL_; }
  const std::string& RevocationURL() const { return revocationURL_; }
  const std::string& DeviceAuthorizationURL() const { return deviceAuthorizationURL_; }
  // The CA that signed the server's certificate; point SSL_CERT_FILE at it.
  const std::string& CAFile() const { return caFile_; }
  const std::string& RootDir() const { return root_; }
  // The server's log: one line per request and per refused grant.
  std::string LogFile() const { return root_ + "/server.log"; }
  pid_t Pid() const { return main_.Pid(); }

  // Made by Launch when Options::MailboxUser is set (else empty).
  const OAuthUser& User() const { return user_; }
  const OAuthClient& ServiceClient() const { return user_.service; }
  const OAuthClient& DeviceClient() const { return user_.device; }
  const std::string& InitialRefreshToken() const { return user_.refreshToken; }
  // The confidential client Dovecot introspects with.
  const OAuthClient& IntrospectionClient() const { return introspection_; }
  // The introspection URL with IntrospectionClient's id and secret in it,
  // as Dovecot's oauth2 passdb takes it.
  std::string IntrospectionURLWithCredentials() const;

  // A service client, a device client and a refresh token for `name`, the
  // clients authenticating by `authMethod` (as Options::ClientAuthMethod).
  base::Result<OAuthUser> NewUser(const std::string& name,
                                  const std::string& authMethod = "client_secret_post");
  // A new client with a fresh id and secret; `user` names the mailbox of
  // its client-credentials tokens. `authMethod` as Options::ClientAuthMethod.
  base::Result<OAuthClient> AddClient(ClientKind kind, const std::string& user,
                                      const std::string& authMethod = "client_secret_post");
  // A refresh token of `client` for `user`, as if the user had signed in.
  base::Result<std::string> MintRefreshToken(const OAuthClient& client, const std::string& user,
                                             const std::string& scope = "offline_access mail");
  // The client is gone: the token endpoint refuses it (invalid_client) and
  // every token granted to it introspects as inactive.
  base::Error RevokeClient(const OAuthClient& client);
  // The user confirms (or refuses) the device sign-in showing `userCode`;
  // the next poll of its device code gets tokens (or access_denied).
  base::Error ApproveDevice(const std::string& userCode, const std::string& user);
  base::Error DenyDevice(const std::string& userCode);
  // Lifetimes of the tokens granted from now on.
  base::Error SetLifetimes(std::chrono::seconds accessToken, std::chrono::seconds refreshToken);
  base::Result<OAuthStats> Stats();

  // Ends the server: its port then refuses connections. Idempotent.
  void Stop();

 private:
  OAuthServer() = default;
  std::string start(const Options& options);
  // One request over the control socket; the answer's JSON text.
  base::Result<std::string> control(const std::string& request);
  std::string failure(const std::string& reason);

  std::string root_;
  std::string caFile_;
  std::string issuer_;
  int port_ = 0;
  std::string tokenURL_;
  std::string introspectionURL_;
  std::string revocationURL_;
  std::string deviceAuthorizationURL_;
  OAuthUser user_;
  OAuthClient introspection_;
  std::atomic<int> nextClient_ = 0;

  std::mutex mu_;        // one control request at a time
  std::string pending_;  // read from the control socket, not yet a whole line
  base::ChildProcess main_;
};

}  // namespace testsupport
