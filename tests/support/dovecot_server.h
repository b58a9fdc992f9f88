#pragma once

#include <memory>
#include <string>

#include "imap_server.h"
#include "oauth_server.h"

namespace testsupport {

// A real Dovecot 2.3: a maildir per user, IDLE, CONDSTORE and NOTIFY; the
// implicit-TLS port also listens on 127.0.0.2, which the certificate does not
// name.
class DovecotServer : public IMAPServer {
 public:
  // Starts Dovecot once per test program; later calls return the same
  // server. Null (with the reason in `error`) when it cannot start.
  static DovecotServer* Shared(std::string* error = nullptr);
  // One attempt to start a new server; null with the reason in `error`.
  static std::unique_ptr<IMAPServer> Launch(std::string& error,
                                            const BeforeStart& beforeStart = nullptr);

  // A server of its own (not the shared one) that also signs in with OAuth
  // 2.0 bearer tokens: XOAUTH2 and OAUTHBEARER are checked by an oauth2
  // passdb at `oauth`'s introspection endpoint (as its introspection client,
  // over HTTPS with the test CA), and the token's claim "email" must name
  // the user signing in. NewAccount's users keep their password sign-in
  // (PLAIN, LOGIN); a user with a token needs no account. Null with the
  // reason in `error` when it cannot start.
  static std::unique_ptr<DovecotServer> LaunchWithOAuth(const OAuthServer& oauth,
                                                        std::string& error);

  ~DovecotServer() override;  // stops its master process

  std::string Name() const override { return "Dovecot"; }
  Account NewAccount(const std::string& password = "secret") override;
  std::string PersonalMailbox(const std::string& name) const override { return name; }
  std::string DropConnections(const Account& account) override;

 private:
  DovecotServer() = default;
  std::string start(const BeforeStart& beforeStart);

  int nextAccount_ = 0;
  // The introspection URL (with credentials) when bearer tokens are checked.
  std::string introspectionURL_;
};

}  // namespace testsupport
