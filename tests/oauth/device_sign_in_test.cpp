#include "oauth/device_sign_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "base/writer.h"
#include "token_answers.h"

namespace oauth {
namespace {

using oauthtest::Answer;
using oauthtest::ErrorAnswer;
using oauthtest::JSONAnswer;
using oauthtest::TokenAnswer;
using oauthtest::TokenServer;
using std::chrono::seconds;

Settings signInSettings(const TokenServer& endpoint) {
  Settings s;
  s.deviceAuthorizationURL = endpoint.URL("/devicecode");
  s.tokenURL = endpoint.URL("/token");
  s.clientID = "client-1";
  s.scope = "https://outlook.office365.com/IMAP.AccessAsUser.All offline_access";
  return s;
}

std::string microsoftCode(int interval) {
  return nlohmann::json{{"device_code", "device-1"},
                        {"user_code", "ABCD-EFGH"},
                        {"verification_uri", "https://127.0.0.1/devicelogin"},
                        {"verification_uri_complete", "https://127.0.0.1/devicelogin?c=ABCD"},
                        {"expires_in", 900},
                        {"interval", interval}}
      .dump();
}

// Records the waits instead of waiting.
struct RecordingWait {
  std::vector<base::Clock::duration> waits;
  PollWait Func() {
    return [this](const base::Context&, base::Clock::duration d) {
      waits.push_back(d);
      return false;
    };
  }
};

TEST(DeviceSignInTest, PollsUntilTheUserSignedIn) {
  struct Case {
    std::string name;
    std::string codeAnswer;
    std::string clientSecret;
    std::vector<base::Clock::duration> wantWaits;
    std::string wantURL;
  };
  const Case cases[] = {
      // slow_down adds five seconds to every later wait.
      {"Microsoft",
       microsoftCode(1),
       "",
       {seconds(1), seconds(1), seconds(6), seconds(6)},
       "https://127.0.0.1/devicelogin"},
      // Google says verification_url, and its clients send their secret; no
      // interval means five seconds.
      {"Google",
       R"({"device_code":"device-1","user_code":"ABCD-EFGH","expires_in":"1800",)"
       R"("verification_url":"https://127.0.0.1/device"})",
       "secret-1",
       {seconds(5), seconds(5), seconds(10), seconds(10)},
       "https://127.0.0.1/device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenServer endpoint;
    endpoint.Script("/devicecode", {JSONAnswer(200, c.codeAnswer)});
    endpoint.Script(
        "/token",
        {ErrorAnswer(400, "authorization_pending"), ErrorAnswer(400, "slow_down"),
         ErrorAnswer(400, "authorization_pending"), TokenAnswer("access-1", "refresh-1")});
    Settings settings = signInSettings(endpoint);
    settings.clientSecret = c.clientSecret;
    base::StringWriter out;
    RecordingWait wait;
    auto grant = DeviceSignIn(base::Background(), settings, out, wait.Func());
    ASSERT_TRUE(grant.Ok()) << grant.Err().Message();
    EXPECT_EQ(grant->accessToken, "access-1");
    EXPECT_EQ(grant->refreshToken, "refresh-1");
    EXPECT_EQ(wait.waits, c.wantWaits);
    EXPECT_NE(out.Text().find("open " + c.wantURL), std::string::npos) << out.Text();
    EXPECT_NE(out.Text().find("enter the code ABCD-EFGH"), std::string::npos) << out.Text();

    auto codeForms = endpoint.Forms("/devicecode");
    ASSERT_EQ(codeForms.size(), 1u);
    EXPECT_EQ(codeForms[0]["client_id"], "client-1");
    EXPECT_EQ(codeForms[0]["scope"], settings.scope);
    auto polls = endpoint.Forms("/token");
    ASSERT_EQ(polls.size(), 4u);
    for (auto& form : polls) {
      EXPECT_EQ(form["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
      EXPECT_EQ(form["device_code"], "device-1");
      EXPECT_EQ(form["client_id"], "client-1");
      EXPECT_EQ(form["client_secret"], c.clientSecret);
    }
  }
}

TEST(DeviceSignInTest, EndsWithAClearErrorWhenTheSignInFails) {
  struct Case {
    std::string name;
    Answer codeAnswer;
    std::vector<Answer> tokenAnswers;
    std::string wantError;
    bool wantRejected = false;
  };
  const Answer code = JSONAnswer(200, microsoftCode(0));
  const Case cases[] = {
      {"declined",
       code,
       {ErrorAnswer(400, "authorization_pending"), ErrorAnswer(400, "access_denied")},
       "declined"},
      {"expired", code, {ErrorAnswer(400, "expired_token")}, "code expired"},
      {"client refused",
       code,
       {ErrorAnswer(401, "invalid_client", "AADSTS7000218: client_assertion or secret needed")},
       "AADSTS7000218",
       true},
      {"no refresh token", code, {TokenAnswer("access-1")}, "offline_access"},
      {"device endpoint refuses the client",
       ErrorAnswer(400, "unauthorized_client", "not enabled for public client flows"),
       {},
       "not enabled for public client flows",
       true},
      {"device answer without a code",
       JSONAnswer(200, R"({"device_code":"d","interval":0})"),
       {},
       "lacks device_code, user_code or verification_uri"},
      {"device answer not JSON", JSONAnswer(200, "<html>"), {}, "not the JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenServer endpoint;
    endpoint.Script("/devicecode", {c.codeAnswer});
    endpoint.Script("/token", c.tokenAnswers);
    base::StringWriter out;
    RecordingWait wait;
    auto grant = DeviceSignIn(base::Background(), signInSettings(endpoint), out, wait.Func());
    ASSERT_FALSE(grant.Ok());
    EXPECT_NE(grant.Err().Message().find(c.wantError), std::string::npos) << grant.Err().Message();
    EXPECT_EQ(base::Is(grant.Err(), ErrCredentialRejected), c.wantRejected)
        << grant.Err().Message();
  }
}

TEST(DeviceSignInTest, NamesTheMissingSettingWithoutAsking) {
  TokenServer endpoint;
  struct Case {
    std::string key;
    std::string Settings::*field;
  };
  const Case cases[] = {
      {"imap.oauth2.device_authorization_url", &Settings::deviceAuthorizationURL},
      {"imap.oauth2.token_url", &Settings::tokenURL},
      {"imap.oauth2.client_id", &Settings::clientID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Settings settings = signInSettings(endpoint);
    settings.*c.field = "";
    base::StringWriter out;
    auto grant = DeviceSignIn(base::Background(), settings, out);
    ASSERT_FALSE(grant.Ok());
    EXPECT_TRUE(base::Is(grant.Err(), ErrSignInNotConfigured));
    EXPECT_NE(grant.Err().Message().find(c.key), std::string::npos) << grant.Err().Message();
  }
  EXPECT_TRUE(endpoint.Forms("/devicecode").empty());
}

TEST(DeviceSignInTest, EndsWhenTheContextEndsDuringAPoll) {
  TokenServer endpoint;
  endpoint.Script("/devicecode", {JSONAnswer(200, microsoftCode(0))});
  Answer held = ErrorAnswer(400, "authorization_pending");
  held.hold = true;
  endpoint.Script("/token", {held});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::StringWriter out;
  base::Result<Grant> grant = base::Error::New("not run");
  std::thread signIn([&, ctx = ctx] { grant = DeviceSignIn(ctx, signInSettings(endpoint), out); });
  // The first poll has arrived and waits for its answer when Ctrl-C comes.
  const bool polled = endpoint.WaitForRequests(2);
  cancel();
  signIn.join();
  endpoint.Release();
  ASSERT_TRUE(polled);
  ASSERT_FALSE(grant.Ok());
  EXPECT_TRUE(base::Is(grant.Err(), base::ErrCanceled)) << grant.Err().Message();
  EXPECT_EQ(endpoint.Forms("/token").size(), 1u);
}

TEST(DeviceSignInTest, EndsWhenTheContextEndsBetweenPolls) {
  TokenServer endpoint;
  endpoint.Script("/devicecode", {JSONAnswer(200, microsoftCode(0))});
  endpoint.Script("/token", {ErrorAnswer(400, "slow_down")});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int waits = 0;
  // Ctrl-C comes during the second wait, which slow_down made five seconds.
  const PollWait wait = [&waits, cancel = cancel](const base::Context& c, base::Clock::duration d) {
    if (++waits == 2) cancel();
    return c.WaitFor(d);
  };
  base::StringWriter out;
  auto grant = DeviceSignIn(ctx, signInSettings(endpoint), out, wait);
  ASSERT_FALSE(grant.Ok());
  EXPECT_TRUE(base::Is(grant.Err(), base::ErrCanceled)) << grant.Err().Message();
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(endpoint.Forms("/token").size(), 1u);
}

}  // namespace
}  // namespace oauth
