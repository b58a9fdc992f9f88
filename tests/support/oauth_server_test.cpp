// The OAuth test server behaves as its header promises, since the service's
// end-to-end tests rely on it: refresh tokens rotate and a retired one ends
// the grant, the device sign-in waits for ApproveDevice or DenyDevice, new
// lifetimes apply to the next token, a revoked client is refused, the counts
// add up, and a server that cannot start says why at once.
#include "oauth_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "error_printer.h"
#include "http/http_client.h"
#include "oauth/token_endpoint.h"

namespace testsupport {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// All tests of the suite talk to one running server, so they share its clients, grants and counts.
// A test that changes this state either uses a client of its own, compares before and after, or
// puts the setting back.
class OAuthServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw static pointer takes ownership here and TearDownTestSuite deletes it. When Launch
    // gives null, the reason stays in startError_ and SetUp fails each test with it, before
    // server_ is dereferenced.
    server_ = OAuthServer::Launch({.mailboxUser = "anna"}, startError_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << startError_;
    setenv("SSL_CERT_FILE", server_->CAFile().c_str(), 1);
  }

  // The form is taken by value, so the caller's copy stays as it was. Id and secret go into the
  // body, which is client_secret_post, the method the server's clients get by default.
  oauth::FormFields WithClient(const OAuthClient& client, oauth::FormFields form) const {
    form.emplace_back("client_id", client.id);
    form.emplace_back("client_secret", client.secret);
    return form;
  }

  base::Result<oauth::Grant> Refresh(const OAuthClient& client, const std::string& token) const {
    return oauth::RequestToken(
        ctx_, server_->TokenURL(),
        WithClient(client, {{"grant_type", "refresh_token"}, {"refresh_token", token}}));
  }

  // Starts a device sign-in; the answer's JSON.
  nlohmann::json StartDeviceSignIn(const OAuthClient& client) const {
    http::Request request;
    request.method = "POST";
    request.url = server_->DeviceAuthorizationURL();
    request.form = WithClient(client, {{"scope", "offline_access mail"}});
    request.timeout = 10s;
    auto answer = http::Send(ctx_, request);
    EXPECT_TRUE(answer.Ok()) << answer.Err();
    // The null JSON returned here is no object, so the caller's is_object check stops the test.
    // The same check catches a body that does not parse, because parse is told not to throw and
    // gives a discarded value instead.
    if (!answer.Ok()) return {};
    EXPECT_EQ(answer->status, 200) << answer->body;
    return nlohmann::json::parse(answer->body, nullptr, false);
  }

  // Uses PostTokenRequest because an OAuth error answer such as authorization_pending arrives here
  // as an Ok reply with errorCode set. An Err means that no usable answer came.
  base::Result<oauth::TokenReply> Poll(const OAuthClient& client,
                                       const std::string& deviceCode) const {
    return oauth::PostTokenRequest(ctx_, server_->TokenURL(),
                                   WithClient(client, {{"grant_type", OAuthServer::kDeviceGrant},
                                                       {"device_code", deviceCode}}));
  }

  static OAuthServer* server_;
  static std::string startError_;
  base::Context ctx_ = base::Background();
};

OAuthServer* OAuthServerTest::server_ = nullptr;
std::string OAuthServerTest::startError_;

TEST_F(OAuthServerTest, RefreshTokensRotateAndARetiredOneEndsTheGrant) {
  const OAuthClient& client = server_->DeviceClient();
  auto first = Refresh(client, server_->InitialRefreshToken());
  ASSERT_TRUE(first.Ok()) << first.Err();
  ASSERT_FALSE(first->refreshToken.empty());
  EXPECT_NE(first->refreshToken, server_->InitialRefreshToken());
  auto second = Refresh(client, first->refreshToken);
  ASSERT_TRUE(second.Ok()) << second.Err();

  // The retired token comes back, as a stolen copy would: refused, and the
  // newest token of the grant goes with it.
  for (const std::string& token : {first->refreshToken, second->refreshToken}) {
    // The order of the two tokens matters. Presenting the retired first token is what revokes the
    // grant; were the second one sent first, it would still be valid and simply be rotated.
    auto refused = Refresh(client, token);
    ASSERT_FALSE(refused.Ok());
    EXPECT_TRUE(base::Is(refused.Err(), oauth::ErrCredentialRejected)) << refused.Err();
    EXPECT_THAT(refused.Err().Message(), HasSubstr("invalid_grant"));
  }
  // A token of another client is refused as well.
  auto other = server_->MintRefreshToken(client, "anna");
  ASSERT_TRUE(other.Ok()) << other.Err();
  // This token comes from a fresh grant and has not been used, so neither rotation nor the
  // revocation above can be why it is refused.
  auto mismatch = Refresh(server_->ServiceClient(), *other);
  EXPECT_FALSE(mismatch.Ok());
}

TEST_F(OAuthServerTest, DeviceSignInWaitsForTheUsersAnswer) {
  struct Case {
    const char* name;
    bool approve;
    const char* error;  // the poll's answer after the user's; empty: tokens
  };
  const Case cases[] = {{"approved", true, ""}, {"denied", false, "access_denied"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json started = StartDeviceSignIn(server_->DeviceClient());
    ASSERT_TRUE(started.is_object());
    const std::string deviceCode = started.value("device_code", "");
    const std::string userCode = started.value("user_code", "");
    ASSERT_FALSE(deviceCode.empty()) << started.dump();
    auto pending = Poll(server_->DeviceClient(), deviceCode);
    ASSERT_TRUE(pending.Ok()) << pending.Err();
    EXPECT_EQ(pending->errorCode, "authorization_pending");

    if (c.approve) {
      // base::Error tests true when there is an error, so ASSERT_FALSE demands success.
      ASSERT_FALSE(server_->ApproveDevice(userCode, "anna"));
    } else {
      ASSERT_FALSE(server_->DenyDevice(userCode));
    }
    // This poll follows the first one without a pause, and the test expects the user's decision in
    // the answer, not a request to slow down.
    auto answered = Poll(server_->DeviceClient(), deviceCode);
    ASSERT_TRUE(answered.Ok()) << answered.Err();
    EXPECT_EQ(answered->errorCode, c.error);
    if (c.approve) {
      EXPECT_FALSE(answered->granted.accessToken.empty());
      EXPECT_FALSE(answered->granted.refreshToken.empty());
    }
  }
  EXPECT_TRUE(server_->ApproveDevice("BCDF-GHJK", "anna")) << "no such code: an error";
}

TEST_F(OAuthServerTest, NewLifetimesApplyToTheNextToken) {
  // The second value must differ from the first to show that a change reaches the next token.
  // Ending on 60 s, with 24 h for refresh tokens, also puts back the defaults of Options for the
  // tests that share the server.
  for (auto lifetime : {3s, 60s}) {
    SCOPED_TRACE(lifetime.count());
    ASSERT_FALSE(server_->SetLifetimes(lifetime, 24h));
    auto granted = oauth::RequestToken(
        ctx_, server_->TokenURL(),
        WithClient(server_->ServiceClient(), {{"grant_type", "client_credentials"}}));
    ASSERT_TRUE(granted.Ok()) << granted.Err();
    EXPECT_EQ(granted->expiresIn, lifetime);
  }
}

TEST_F(OAuthServerTest, RevokedClientIsRefusedAndCounted) {
  // The client is made for this test because it ends up revoked; revoking the shared ServiceClient
  // would break the other tests.
  auto client = server_->AddClient(OAuthServer::ClientKind::kService, "bert");
  ASSERT_TRUE(client.Ok()) << client.Err();
  auto before = server_->Stats();
  ASSERT_TRUE(before.Ok()) << before.Err();
  // The same form is sent before and after the revocation, so nothing but the client's state can
  // explain the different answers.
  const oauth::FormFields form = WithClient(*client, {{"grant_type", "client_credentials"}});
  auto granted = oauth::RequestToken(ctx_, server_->TokenURL(), form);
  ASSERT_TRUE(granted.Ok()) << granted.Err();

  ASSERT_FALSE(server_->RevokeClient(*client));
  auto refused = oauth::RequestToken(ctx_, server_->TokenURL(), form);
  ASSERT_FALSE(refused.Ok());
  EXPECT_TRUE(base::Is(refused.Err(), oauth::ErrCredentialRejected)) << refused.Err();
  EXPECT_THAT(refused.Err().Message(), HasSubstr("invalid_client"));
  EXPECT_TRUE(server_->RevokeClient(*client)) << "revoked twice: an error";

  auto after = server_->Stats();
  ASSERT_TRUE(after.Ok()) << after.Err();
  // The server's counts include those of earlier tests, so only the difference is checked: with 2
  // granted and 0 refused before, 3 and 1 must follow. A grant type without an entry yet reads as
  // 0 through operator[].
  EXPECT_EQ(after->granted["client_credentials"], before->granted["client_credentials"] + 1);
  EXPECT_EQ(after->refused["client_credentials"], before->refused["client_credentials"] + 1);
}

TEST(OAuthServerStart, AFailedStartSaysWhyAtOnce) {
  // Node refuses an unknown option in NODE_OPTIONS before running anything.
  const char* saved = std::getenv("NODE_OPTIONS");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string previous = saved == nullptr ? "" : saved;
  setenv("NODE_OPTIONS", "--no-such-option", 1);
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  auto server = OAuthServer::Launch({}, error);
  const auto took = std::chrono::steady_clock::now() - started;
  // The variable is restored before the checks, so later launches in this process do not inherit
  // the bad option. One that was unset is unset again, not left empty.
  if (saved == nullptr) {
    unsetenv("NODE_OPTIONS");
  } else {
    setenv("NODE_OPTIONS", previous.c_str(), 1);
  }
  EXPECT_EQ(server, nullptr);
  EXPECT_THAT(error, HasSubstr("did not come up: its process exited with status"));
  EXPECT_THAT(error, HasSubstr("--no-such-option"));  // from its log
  // Well under the 15 s that Launch grants a hanging server, so passing shows that the exit itself
  // was noticed.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace testsupport
