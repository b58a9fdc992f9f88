// Signing in to a real Dovecot with OAuth 2.0 bearer tokens that a real
// authorization server (oidc-provider) granted and Dovecot checks there by
// introspection: both mechanisms, tokens of both grants, and the tokens the
// server does not vouch for, whose refusal must reach the error with the
// server's report. The tokens come through quorbit's own token endpoint
// client, verified against the test CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "dovecot_server.h"
#include "error_printer.h"
#include "imapclient/client.h"
#include "imapclient/errors.h"
#include "oauth/token_endpoint.h"
#include "oauth_server.h"

namespace imapclient {
namespace {

using ::testing::HasSubstr;
using testsupport::DovecotServer;
using testsupport::IMAPServer;
using testsupport::OAuthClient;
using testsupport::OAuthServer;

const std::string kMessage =
    "From: Alice <alice@example.org>\r\n"
    "Subject: Rechnung 4711\r\n"
    "\r\n"
    "Hello.\r\n";

class OAuthSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    oauth_ = OAuthServer::Launch({}, startError_).release();
    if (oauth_ == nullptr) return;
    dovecot_ = DovecotServer::LaunchWithOAuth(*oauth_, startError_).release();
  }

  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
    delete oauth_;
    oauth_ = nullptr;
  }

  void SetUp() override {
    // No skipping: servers that cannot start fail the tests.
    ASSERT_NE(dovecot_, nullptr) << startError_;
    setenv("SSL_CERT_FILE", oauth_->CAFile().c_str(), 1);
    // The user's INBOX holds one message, so that selecting it shows whose it is.
    account_ = dovecot_->NewAccount();
    ASSERT_EQ(dovecot_->AppendMessage(account_, "INBOX", kMessage), "");
  }

  // A token for `client` from the token endpoint, by client credentials.
  std::string ClientCredentialsToken(const OAuthClient& client) const {
    auto granted = oauth::RequestToken(ctx_, oauth_->TokenURL(),
                                       {{"grant_type", "client_credentials"},
                                        {"client_id", client.id},
                                        {"client_secret", client.secret},
                                        {"scope", "mail"}});
    EXPECT_TRUE(granted.Ok()) << granted.Err();
    return granted.Ok() ? granted->accessToken : "";
  }

  // A token for `user` by a refresh token of a device client, which must
  // come back rotated.
  std::string RefreshedToken(const std::string& user) const {
    auto client = oauth_->AddClient(OAuthServer::ClientKind::kDevice, "");
    EXPECT_TRUE(client.Ok()) << client.Err();
    if (!client.Ok()) return "";
    auto refreshToken = oauth_->MintRefreshToken(*client, user);
    EXPECT_TRUE(refreshToken.Ok()) << refreshToken.Err();
    if (!refreshToken.Ok()) return "";
    auto granted = oauth::RequestToken(ctx_, oauth_->TokenURL(),
                                       {{"grant_type", "refresh_token"},
                                        {"client_id", client->id},
                                        {"client_secret", client->secret},
                                        {"refresh_token", *refreshToken}});
    EXPECT_TRUE(granted.Ok()) << granted.Err();
    if (!granted.Ok()) return "";
    EXPECT_FALSE(granted->refreshToken.empty());
    EXPECT_NE(granted->refreshToken, *refreshToken) << "not rotated";
    return granted->accessToken;
  }

  base::Result<Client> Dial() const {
    Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = dovecot_->PlainPort();
    cfg.username = account_.user;
    cfg.insecurePlaintext = true;
    return Client::Dial(ctx_, cfg);
  }

  static OAuthServer* oauth_;
  static DovecotServer* dovecot_;
  static std::string startError_;
  IMAPServer::Account account_;
  base::Context ctx_ = base::Background();
};

OAuthServer* OAuthSignIn::oauth_ = nullptr;
DovecotServer* OAuthSignIn::dovecot_ = nullptr;
std::string OAuthSignIn::startError_;

TEST_F(OAuthSignIn, TokensOfEitherGrantOpenTheUsersMailboxByEitherMechanism) {
  enum class Grant { kClientCredentials, kRefreshToken };
  struct Case {
    const char* name;
    Grant grant;
    OAuthMechanism mechanism;
  };
  const Case cases[] = {
      {"client credentials, XOAUTH2", Grant::kClientCredentials, OAuthMechanism::kXOAuth2},
      {"client credentials, OAUTHBEARER", Grant::kClientCredentials, OAuthMechanism::kOAuthBearer},
      {"client credentials, chosen", Grant::kClientCredentials, OAuthMechanism::kAuto},
      {"refresh token, XOAUTH2", Grant::kRefreshToken, OAuthMechanism::kXOAuth2},
      {"refresh token, OAUTHBEARER", Grant::kRefreshToken, OAuthMechanism::kOAuthBearer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token;
    if (c.grant == Grant::kClientCredentials) {
      auto client = oauth_->AddClient(OAuthServer::ClientKind::kService, account_.user);
      ASSERT_TRUE(client.Ok()) << client.Err();
      token = ClientCredentialsToken(*client);
    } else {
      token = RefreshedToken(account_.user);
    }
    ASSERT_FALSE(token.empty());
    auto client = Dial();
    ASSERT_TRUE(client.Ok()) << client.Err();
    auto err = client->AuthenticateOAuth(ctx_, account_.user, token, c.mechanism);
    ASSERT_FALSE(err) << err;
    auto selected = client->Select(ctx_, "INBOX", false);
    ASSERT_TRUE(selected.Ok()) << selected.Err();
    EXPECT_EQ(selected->uidNext, 2u) << "not the user's own INBOX";
  }
}

TEST_F(OAuthSignIn, TokensTheServerDoesNotVouchForAreRefusedWithItsReport) {
  auto other = dovecot_->NewAccount();
  auto revoked = oauth_->AddClient(OAuthServer::ClientKind::kService, account_.user);
  ASSERT_TRUE(revoked.Ok()) << revoked.Err();
  const std::string revokedToken = ClientCredentialsToken(*revoked);
  ASSERT_FALSE(revokedToken.empty());
  ASSERT_FALSE(oauth_->RevokeClient(*revoked));
  // Revoked means refused at the token endpoint too, as quorbit will see it.
  auto again = oauth::RequestToken(ctx_, oauth_->TokenURL(),
                                   {{"grant_type", "client_credentials"},
                                    {"client_id", revoked->id},
                                    {"client_secret", revoked->secret}});
  ASSERT_FALSE(again.Ok());
  EXPECT_TRUE(base::Is(again.Err(), oauth::ErrCredentialRejected)) << again.Err();
  EXPECT_THAT(again.Err().Message(), HasSubstr("invalid_client"));

  auto otherClient = oauth_->AddClient(OAuthServer::ClientKind::kService, other.user);
  ASSERT_TRUE(otherClient.Ok()) << otherClient.Err();
  const std::string othersToken = ClientCredentialsToken(*otherClient);

  // Dovecot's JSON report on the token, as the error shows it: XOAUTH2 in
  // Google's form, OAUTHBEARER in RFC 7628's.
  const std::string kXOAuth2Report = "(status 401, schemes bearer, scope mail)";
  const std::string kBearerReport = "(status invalid_token)";
  struct Case {
    const char* name;
    std::string token;
    OAuthMechanism mechanism;
    std::string report;
  };
  const Case cases[] = {
      {"made up, XOAUTH2", "made-up-token-0123456789", OAuthMechanism::kXOAuth2, kXOAuth2Report},
      {"made up, OAUTHBEARER", "made-up-token-0123456789", OAuthMechanism::kOAuthBearer,
       kBearerReport},
      {"revoked client, XOAUTH2", revokedToken, OAuthMechanism::kXOAuth2, kXOAuth2Report},
      {"revoked client, OAUTHBEARER", revokedToken, OAuthMechanism::kOAuthBearer, kBearerReport},
      {"another user's, XOAUTH2", othersToken, OAuthMechanism::kXOAuth2, kXOAuth2Report},
      {"another user's, OAUTHBEARER", othersToken, OAuthMechanism::kOAuthBearer, kBearerReport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Dial();
    ASSERT_TRUE(client.Ok()) << client.Err();
    auto err = client->AuthenticateOAuth(ctx_, account_.user, c.token, c.mechanism);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, ErrAuthFailed)) << err;
    // Dovecot's report on the token reaches the error; the token does not.
    EXPECT_THAT(err.Message(), HasSubstr(c.report)) << err;
    EXPECT_EQ(err.Message().find(c.token), std::string::npos) << err;
  }
  // The other user's token still opens the other user's mailbox.
  Config cfg;
  cfg.host = "127.0.0.1";
  cfg.port = dovecot_->PlainPort();
  cfg.insecurePlaintext = true;
  auto client = Client::Dial(ctx_, cfg);
  ASSERT_TRUE(client.Ok()) << client.Err();
  auto err = client->AuthenticateOAuth(ctx_, other.user, othersToken, OAuthMechanism::kAuto);
  EXPECT_FALSE(err) << err;
}

}  // namespace
}  // namespace imapclient
