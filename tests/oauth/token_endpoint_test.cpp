// The token endpoint's answers as a real HTTPS server on 127.0.0.1 gives
// them, and the client credentials grant that asks it.
#include "oauth/token_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "error_printer.h"
#include "oauth/client_secret_source.h"
#include "scoped_env.h"
#include "scripted_https_server.h"
#include "tls_files.h"

namespace oauth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Answer = testsupport::ScriptedHTTPSServer::Answer;

constexpr char kSecret[] = "S3cr3t-value";

Answer json(int status, std::string body) {
  return Answer{.status = status,
                .contentType = "application/json",
                .body = std::move(body),
                .headers = {},
                .hold = false};
}

Answer page(int status, std::string contentType, std::string body) {
  return Answer{.status = status,
                .contentType = std::move(contentType),
                .body = std::move(body),
                .headers = {},
                .hold = false};
}

class TokenEndpointTest : public ::testing::Test {
 protected:
  testsupport::ScopedEnv certFile_{"SSL_CERT_FILE", testsupport::SharedTLSFiles().caFile};
  testsupport::ScriptedHTTPSServer server_;
  const FormFields form_ = {{"grant_type", "client_credentials"},
                            {"client_id", "app"},
                            {"client_secret", kSecret},
                            {"scope", "imap"}};
};

TEST_F(TokenEndpointTest, ReadsEachKindOfAnswer) {
  const std::string longPage = "<html><head><title>502 Bad Gateway</title></head><body>" +
                               std::string(2000, 'x') + "END-OF-PAGE</body></html>";
  struct Case {
    std::string name;
    Answer answer;
    // A grant when `error` is empty.
    std::string accessToken;
    base::Clock::duration expiresIn{};
    std::string refreshToken;
    std::string scope;
    // Else what the error says, and whether it is for good.
    std::vector<std::string> error;
    bool rejected = false;
  };
  const auto granted = [](std::string name, Answer answer, std::string accessToken,
                          base::Clock::duration expiresIn, std::string refreshToken = "",
                          std::string scope = "") {
    return Case{std::move(name),
                std::move(answer),
                std::move(accessToken),
                expiresIn,
                std::move(refreshToken),
                std::move(scope),
                {},
                false};
  };
  const auto failed = [](std::string name, Answer answer, std::string error,
                         bool rejected = false) {
    return Case{std::move(name), std::move(answer), "", {}, "", "", {std::move(error)}, rejected};
  };
  const Case cases[] = {
      granted("success",
              json(200, R"({"access_token":"at-1","token_type":"Bearer","expires_in":3599,
                            "refresh_token":"rt-2","scope":"imap offline"})"),
              "at-1", 3599s, "rt-2", "imap offline"),
      granted("expires_in missing", json(200, R"({"access_token":"at-1","token_type":"bearer"})"),
              "at-1", 1h),
      granted("expires_in as a string",
              json(200, R"({"access_token":"at-1","token_type":"Bearer","expires_in":"7200"})"),
              "at-1", 7200s),
      failed("expires_in not a number", json(200, R"({"access_token":"at-1","expires_in":"soon"})"),
             "invalid expires_in \"soon\""),
      failed("expires_in negative", json(200, R"({"access_token":"at-1","expires_in":-5})"),
             "invalid expires_in -5"),
      failed("no access token", json(200, R"({"token_type":"Bearer","expires_in":3600})"),
             "no access_token"),
      failed("not a bearer token", json(200, R"({"access_token":"at-1","token_type":"mac"})"),
             "not a bearer token"),
      failed("an HTML error page", page(502, "text/html", longPage),
             "answered 502 Bad Gateway (text/html), not a token: \"<html><head><title>502"),
      failed("a 500", page(500, "text/plain", "upstream failed"),
             "answered 500 Internal Server Error (text/plain), not a token: \"upstream failed\""),
      failed("a form instead of JSON",
             page(200, "application/x-www-form-urlencoded", "access_token=at-1"),
             "answered 200 OK (application/x-www-form-urlencoded)"),
      failed("invalid_client", json(401, R"({"error":"invalid_client","error_description":
                 "AADSTS7000215: Invalid client secret provided: S3cr3t-value\r\nTrace ID: 7"})"),
             "refused: invalid_client (AADSTS7000215: Invalid client secret provided: "
             "[redacted] Trace ID: 7)",
             true),
      failed("invalid_grant",
             json(400, R"({"error":"invalid_grant","error_description":"token expired"})"),
             "refused: invalid_grant (token expired)", true),
      failed("unauthorized_client", json(400, R"({"error":"unauthorized_client"})"),
             "refused: unauthorized_client", true),
      failed("a passing refusal", json(503, R"({"error":"temporarily_unavailable"})"),
             "refused: temporarily_unavailable"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Script("/token", {c.answer});
    auto got = RequestToken(base::Background(), server_.URL("/token"), form_);
    if (c.error.empty()) {
      ASSERT_TRUE(got.Ok()) << got.Err();
      EXPECT_EQ(got->accessToken, c.accessToken);
      EXPECT_EQ(got->expiresIn, c.expiresIn);
      EXPECT_EQ(got->refreshToken, c.refreshToken);
      EXPECT_EQ(got->scope, c.scope);
      continue;
    }
    ASSERT_FALSE(got.Ok());
    const std::string text = got.Err().Message();
    EXPECT_THAT(text, HasSubstr("token endpoint " + server_.URL("/token")));
    for (const auto& expected : c.error) EXPECT_THAT(text, HasSubstr(expected));
    EXPECT_EQ(base::Is(got.Err(), ErrCredentialRejected), c.rejected);
    EXPECT_THAT(text, Not(HasSubstr(kSecret)));
    EXPECT_THAT(text, Not(HasSubstr("END-OF-PAGE")));
    EXPECT_LT(text.size(), 500u);
  }
}

TEST_F(TokenEndpointTest, RefusalIsWordedForTheLog) {
  server_.Script("/token", {json(401, R"({"error":"invalid_client","error_description":
                                          "AADSTS7000215: Invalid client secret provided"})")});
  auto got = RequestToken(base::Background(), server_.URL("/token"), form_);
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(), "token endpoint " + server_.URL("/token") +
                                     " refused: invalid_client (AADSTS7000215: Invalid client "
                                     "secret provided)");
}

// The request carries secrets: in the clear only to this machine itself.
TEST_F(TokenEndpointTest, PlainHTTPOnlyToLoopback) {
  for (const std::string url :
       {"http://login.example.invalid/token", "http://127.0.0.1.example.invalid/token",
        "ftp://127.0.0.1/token"}) {
    SCOPED_TRACE(url);
    auto got = RequestToken(base::Background(), url, form_);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Message(),
              "token endpoint " + url + ": not an https URL, and the request carries secrets");
  }
  // A loopback address is asked (and refuses here: nothing listens on port 9).
  auto local = RequestToken(base::Background(), "http://127.0.0.1:9/token", form_);
  ASSERT_FALSE(local.Ok());
  EXPECT_THAT(local.Err().Message(), HasSubstr("Post \"http://127.0.0.1:9/token\""));
}

// The device sign-in polls through refusals that are not errors.
TEST_F(TokenEndpointTest, PostTokenRequestGivesTheRefusalAsAReply) {
  server_.Script("/token", {json(400, R"({"error":"authorization_pending"})"),
                            json(200, R"({"access_token":"at-1","expires_in":60})")});
  auto pending = PostTokenRequest(base::Background(), server_.URL("/token"), form_);
  ASSERT_TRUE(pending.Ok()) << pending.Err();
  EXPECT_EQ(pending->status, 400);
  EXPECT_EQ(pending->errorCode, "authorization_pending");
  auto granted = PostTokenRequest(base::Background(), server_.URL("/token"), form_);
  ASSERT_TRUE(granted.Ok()) << granted.Err();
  EXPECT_EQ(granted->errorCode, "");
  EXPECT_EQ(granted->granted.accessToken, "at-1");
  EXPECT_EQ(granted->granted.expiresIn, 60s);
}

TEST_F(TokenEndpointTest, ClientSecretSourceAsksForClientCredentials) {
  server_.Script("/token", {json(200, R"({"access_token":"at-1","token_type":"Bearer"})")});
  Settings settings;
  settings.tokenURL = server_.URL("/token");
  settings.clientID = "app";
  settings.clientSecret = "a&b=c";
  settings.scope = "https://outlook.office365.com/.default";
  ClientSecretSource source(settings);
  EXPECT_EQ(source.Kind(), "client credentials");
  EXPECT_EQ(source.TokenURL(), server_.URL("/token"));
  auto got = source.Fetch(base::Background());
  ASSERT_TRUE(got.Ok()) << got.Err();
  EXPECT_EQ(got->accessToken, "at-1");
  ASSERT_EQ(server_.Requests().size(), 1u);
  const auto seen = server_.Requests()[0];
  EXPECT_EQ(seen.headers.at("accept"), "application/json");
  EXPECT_EQ(seen.form, (std::map<std::string, std::string>{
                           {"grant_type", "client_credentials"},
                           {"client_id", "app"},
                           {"client_secret", "a&b=c"},
                           {"scope", "https://outlook.office365.com/.default"}}));
}

// The service cancels its root context on SIGTERM; a token request waiting
// on a slow server ends with it.
TEST_F(TokenEndpointTest, CancelEndsASlowRequest) {
  Answer slow = json(200, R"({"access_token":"at-1"})");
  slow.hold = true;
  server_.Script("/token", {slow});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([this, cancelFn = cancel] {
    if (server_.WaitForRequests(1)) cancelFn();
  });
  auto got = RequestToken(ctx, server_.URL("/token"), form_);
  canceller.join();
  cancel();
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(base::Is(got.Err(), base::ErrCanceled)) << got.Err();
  EXPECT_FALSE(base::Is(got.Err(), ErrCredentialRejected));
  EXPECT_THAT(got.Err().Message(), Not(HasSubstr(kSecret)));
}

}  // namespace
}  // namespace oauth
