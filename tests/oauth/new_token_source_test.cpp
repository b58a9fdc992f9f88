#include "oauth/new_token_source.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "oauth/refresh_token_store.h"
#include "temp_dir.h"
#include "test_keys.h"

namespace oauth {
namespace {

using oauthtest::FirstKeys;

constexpr char kSecret[] = "secret-value-7f3a";

TEST(NewTokenSourceTest, ChoosesTheOneWayTheSettingsDescribe) {
  testsupport::TempDir dir("quorbit-oauth-factory");
  const std::string storedTokenFile = dir.PathOf("stored.refresh-token");
  ASSERT_TRUE(SaveRefreshToken(storedTokenFile, "stored-refresh").Ok());
  const std::string serviceAccountFile = oauthtest::WriteTempFile(
      "factory-service-account.json",
      nlohmann::json{{"type", "service_account"},
                     {"client_email", "reader@quorbit-test.iam.gserviceaccount.com"},
                     {"private_key", FirstKeys().keyPEM},
                     {"token_uri", "https://127.0.0.1:1/token"}}
          .dump());

  struct Case {
    std::string name;
    Settings settings;
    std::string wantKind;   // empty: an error
    std::string wantError;  // names the keys to set or fix
  };
  Settings client;
  client.tokenURL = "https://127.0.0.1:1/token";
  client.clientID = "client-1";
  auto with = [&](auto change) {
    Settings s = client;
    change(s);
    return s;
  };
  auto only = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"service account needs no client",
       only([&](Settings& s) { s.serviceAccountFile = serviceAccountFile; }), "service account",
       ""},
      {"service account wins", with([&](Settings& s) {
         s.serviceAccountFile = serviceAccountFile;
         s.clientSecret = kSecret;
       }),
       "service account", ""},
      {"unreadable service account file",
       only([&](Settings& s) { s.serviceAccountFile = dir.PathOf("missing.json"); }), "",
       "imap.oauth2.service_account_file"},
      {"configured refresh token", with([](Settings& s) {
         s.refreshToken = kSecret;
         s.clientSecret = kSecret;
       }),
       "refresh token", ""},
      {"refresh token kept by the sign-in",
       with([&](Settings& s) { s.refreshTokenFile = storedTokenFile; }), "refresh token", ""},
      {"no kept refresh token yet", with([&](Settings& s) {
         s.refreshTokenFile = dir.PathOf("none.refresh-token");
         s.clientSecret = kSecret;
       }),
       "client credentials", ""},
      {"certificate wins over a secret", with([](Settings& s) {
         s.clientCertificateFile = FirstKeys().certFile;
         s.clientKeyFile = FirstKeys().keyFile;
         s.clientSecret = kSecret;
       }),
       "client certificate", ""},
      {"client secret", with([](Settings& s) { s.clientSecret = kSecret; }), "client credentials",
       ""},
      {"nothing", client, "",
       "imap.oauth2.client_secret, or imap.oauth2.client_certificate_file and "
       "imap.oauth2.client_key_file, or imap.oauth2.refresh_token (or run quorbit "
       "--oauth2-sign-in), or imap.oauth2.service_account_file"},
      {"no token URL", with([](Settings& s) {
         s.tokenURL.clear();
         s.clientSecret = kSecret;
       }),
       "", "imap.oauth2.token_url"},
      {"no client ID", with([](Settings& s) {
         s.clientID.clear();
         s.refreshToken = kSecret;
       }),
       "", "imap.oauth2.client_id"},
      {"certificate without key", with([](Settings& s) {
         s.clientCertificateFile = FirstKeys().certFile;
         s.clientSecret = kSecret;
       }),
       "", "imap.oauth2.client_certificate_file is set without imap.oauth2.client_key_file"},
      {"key without certificate", with([](Settings& s) {
         s.clientKeyFile = FirstKeys().keyFile;
         s.clientSecret = kSecret;
       }),
       "", "imap.oauth2.client_key_file is set without imap.oauth2.client_certificate_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = NewTokenSource(c.settings, logging::Default());
    if (!c.wantKind.empty()) {
      ASSERT_TRUE(source.Ok()) << source.Err().Message();
      EXPECT_EQ((*source)->Kind(), c.wantKind);
      continue;
    }
    ASSERT_FALSE(source.Ok());
    const std::string& message = source.Err().Message();
    EXPECT_NE(message.find(c.wantError), std::string::npos) << message;
    EXPECT_EQ(message.find(kSecret), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace oauth
