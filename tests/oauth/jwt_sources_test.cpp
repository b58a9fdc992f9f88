// The token sources that sign a JWT: what the token endpoint receives from
// them, and the files they refuse.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/context.h"
#include "oauth/client_assertion_source.h"
#include "oauth/jwt.h"
#include "oauth/service_account_source.h"
#include "test_keys.h"
#include "token_answers.h"

namespace oauth {
namespace {

using oauthtest::FirstKeys;
using oauthtest::SecondKeys;
using oauthtest::TokenServer;

struct DecodedJWT {
  nlohmann::json header;
  nlohmann::json claims;
  bool verified = false;
};

// Splits a compact JWT and checks its signature against `certFile`.
DecodedJWT decode(const std::string& jwt, const std::string& certFile) {
  DecodedJWT out;
  const size_t first = jwt.find('.');
  const size_t second = jwt.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return out;
  out.header = nlohmann::json::parse(*DecodeBase64URL(jwt.substr(0, first)));
  out.claims = nlohmann::json::parse(*DecodeBase64URL(jwt.substr(first + 1, second - first - 1)));
  auto signature = DecodeBase64URL(jwt.substr(second + 1));
  out.verified =
      signature.Ok() && oauthtest::VerifiedBy(certFile, jwt.substr(0, second), *signature);
  return out;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Settings certificateSettings(const std::string& tokenURL) {
  Settings s;
  s.tokenURL = tokenURL;
  s.clientID = "11111111-2222-3333-4444-555555555555";
  s.scope = "https://outlook.office365.com/.default";
  s.clientKeyFile = FirstKeys().keyFile;
  s.clientCertificateFile = FirstKeys().certFile;
  return s;
}

TEST(ClientAssertionSourceTest, PostsASignedAssertionInPlaceOfASecret) {
  TokenServer endpoint;
  endpoint.Script("/token",
                  {oauthtest::TokenAnswer("access-1"), oauthtest::TokenAnswer("access-2")});
  const Settings settings = certificateSettings(endpoint.URL("/token"));
  auto source = ClientAssertionSource::New(settings);
  ASSERT_TRUE(source.Ok()) << source.Err().Message();
  EXPECT_EQ((*source)->Kind(), "client certificate");
  EXPECT_EQ((*source)->TokenURL(), settings.tokenURL);

  const int64_t before = unixNow();
  auto grant = (*source)->Fetch(base::Background());
  ASSERT_TRUE(grant.Ok()) << grant.Err().Message();
  EXPECT_EQ(grant->accessToken, "access-1");
  ASSERT_TRUE((*source)->Fetch(base::Background()).Ok());
  const int64_t after = unixNow();

  auto forms = endpoint.Forms("/token");
  ASSERT_EQ(forms.size(), 2u);
  auto form = forms[0];
  EXPECT_EQ(form["grant_type"], "client_credentials");
  EXPECT_EQ(form["client_id"], settings.clientID);
  EXPECT_EQ(form["scope"], settings.scope);
  EXPECT_EQ(form["client_assertion_type"],
            "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
  EXPECT_EQ(form.count("client_secret"), 0u);

  const DecodedJWT jwt = decode(form["client_assertion"], FirstKeys().certFile);
  EXPECT_TRUE(jwt.verified);
  EXPECT_EQ(jwt.header["alg"], "RS256");
  EXPECT_EQ(jwt.header["typ"], "JWT");
  EXPECT_EQ(jwt.header["x5t#S256"], *CertificateThumbprint(FirstKeys().certFile));
  EXPECT_EQ(jwt.claims["aud"], settings.tokenURL);
  EXPECT_EQ(jwt.claims["iss"], settings.clientID);
  EXPECT_EQ(jwt.claims["sub"], settings.clientID);
  const int64_t iat = jwt.claims["iat"].get<int64_t>();
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  EXPECT_EQ(jwt.claims["nbf"].get<int64_t>(), iat);
  EXPECT_EQ(jwt.claims["exp"].get<int64_t>(), iat + 600);
  const std::string jti = jwt.claims["jti"].get<std::string>();
  EXPECT_TRUE(std::regex_match(
      jti, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << jti;
  // A replayed jti would be refused.
  EXPECT_NE(decode(forms[1]["client_assertion"], FirstKeys().certFile).claims["jti"], jti);
}

TEST(ClientAssertionSourceTest, RefusesAKeyAndCertificateThatDoNotBelongTogether) {
  struct Case {
    std::string name;
    std::string keyFile;
    std::string certFile;
    std::string wantError;
  };
  const Case cases[] = {
      {"other key", SecondKeys().keyFile, FirstKeys().certFile,
       "does not belong to the certificate"},
      {"missing key", "/nonexistent/key.pem", FirstKeys().certFile, "imap.oauth2.client_key_file"},
      {"missing certificate", FirstKeys().keyFile, "/nonexistent/cert.pem",
       "imap.oauth2.client_certificate_file"},
      {"certificate as key", FirstKeys().certFile, FirstKeys().certFile,
       "imap.oauth2.client_key_file"},
      {"key as certificate", FirstKeys().keyFile, FirstKeys().keyFile,
       "imap.oauth2.client_certificate_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = certificateSettings("https://127.0.0.1:1/token");
    settings.clientKeyFile = c.keyFile;
    settings.clientCertificateFile = c.certFile;
    auto source = ClientAssertionSource::New(settings);
    ASSERT_FALSE(source.Ok());
    EXPECT_NE(source.Err().Message().find(c.wantError), std::string::npos)
        << source.Err().Message();
  }
}

nlohmann::json serviceAccountKey(const std::string& tokenURI) {
  return {
      {"type", "service_account"},
      {"project_id", "quorbit-test"},
      {"private_key_id", "0123456789abcdef"},
      {"private_key", FirstKeys().keyPEM},
      {"client_email", "reader@quorbit-test.iam.gserviceaccount.com"},
      {"client_id", "1234567890"},
      {"token_uri", tokenURI},
  };
}

TEST(ServiceAccountKeyTest, ReadsGooglesKeyFileAndNamesWhatIsWrong) {
  struct Case {
    std::string name;
    std::string text;
    std::string wantError;  // empty: read
  };
  auto without = [](const char* field) {
    nlohmann::json doc = serviceAccountKey("https://127.0.0.1:1/token");
    doc.erase(field);
    return doc.dump();
  };
  auto with = [](const char* field, nlohmann::json value) {
    nlohmann::json doc = serviceAccountKey("https://127.0.0.1:1/token");
    doc[field] = std::move(value);
    return doc.dump();
  };
  const Case cases[] = {
      {"valid", serviceAccountKey("https://127.0.0.1:1/token").dump(), ""},
      {"without key id", without("private_key_id"), ""},
      {"missing private_key", without("private_key"), "no \"private_key\" field"},
      {"missing client_email", without("client_email"), "no \"client_email\" field"},
      {"client_email a number", with("client_email", 7), "\"client_email\" is not a string"},
      {"not a key", with("private_key", "hello"), "\"private_key\""},
      {"wrong type", with("type", "authorized_user"),
       "\"authorized_user\", not \"service_account\""},
      {"no type", without("type"), "no \"type\" field"},
      {"not JSON", "{\"private_key\": \"-----BEGIN PRIVATE KEY-----\nMIIsecret",
       "not a JSON object"},
      {"a list", "[]", "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = oauthtest::WriteTempFile("service-account.json", c.text);
    auto key = ReadServiceAccountKey(path);
    if (c.wantError.empty()) {
      ASSERT_TRUE(key.Ok()) << key.Err().Message();
      EXPECT_EQ(key->clientEmail, "reader@quorbit-test.iam.gserviceaccount.com");
      EXPECT_EQ(key->privateKey, FirstKeys().keyPEM);
      EXPECT_EQ(key->tokenURI, "https://127.0.0.1:1/token");
      continue;
    }
    ASSERT_FALSE(key.Ok());
    const std::string& message = key.Err().Message();
    EXPECT_NE(message.find(c.wantError), std::string::npos) << message;
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_EQ(message.find("MII"), std::string::npos) << "quotes the key: " << message;
  }
  EXPECT_FALSE(ReadServiceAccountKey("/nonexistent/key.json").Ok());
}

TEST(ServiceAccountSourceTest, SignsAGrantForTheMailboxUser) {
  TokenServer endpoint;
  endpoint.Script("/token", {oauthtest::TokenAnswer("access-sa")});
  endpoint.Script("/override", {oauthtest::TokenAnswer("access-override")});
  const std::string keyFile = oauthtest::WriteTempFile(
      "service-account.json", serviceAccountKey(endpoint.URL("/token")).dump());

  struct Case {
    std::string name;
    std::string tokenURL;  // the setting
    std::string scope;
    std::string wantURL;
    std::string wantScope;
    std::string wantAccess;
  };
  const Case cases[] = {
      {"from the file", "", "", endpoint.URL("/token"), "https://mail.google.com/", "access-sa"},
      {"set", endpoint.URL("/override"), "https://www.googleapis.com/auth/gmail.modify",
       endpoint.URL("/override"), "https://www.googleapis.com/auth/gmail.modify",
       "access-override"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.serviceAccountFile = keyFile;
    settings.subject = "invoices@example.org";
    settings.tokenURL = c.tokenURL;
    settings.scope = c.scope;
    auto source = ServiceAccountSource::New(settings);
    ASSERT_TRUE(source.Ok()) << source.Err().Message();
    EXPECT_EQ((*source)->Kind(), "service account");
    EXPECT_EQ((*source)->TokenURL(), c.wantURL);
    const int64_t before = unixNow();
    auto grant = (*source)->Fetch(base::Background());
    ASSERT_TRUE(grant.Ok()) << grant.Err().Message();
    EXPECT_EQ(grant->accessToken, c.wantAccess);

    const std::string path = c.wantURL.substr(c.wantURL.rfind('/'));
    auto forms = endpoint.Forms(path);
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0]["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
    const DecodedJWT jwt = decode(forms[0]["assertion"], FirstKeys().certFile);
    EXPECT_TRUE(jwt.verified);
    EXPECT_EQ(jwt.header["alg"], "RS256");
    EXPECT_EQ(jwt.header["typ"], "JWT");
    EXPECT_EQ(jwt.header["kid"], "0123456789abcdef");
    EXPECT_EQ(jwt.claims["iss"], "reader@quorbit-test.iam.gserviceaccount.com");
    EXPECT_EQ(jwt.claims["sub"], "invoices@example.org");
    EXPECT_EQ(jwt.claims["scope"], c.wantScope);
    EXPECT_EQ(jwt.claims["aud"], c.wantURL);
    const int64_t iat = jwt.claims["iat"].get<int64_t>();
    EXPECT_GE(iat, before);
    EXPECT_LE(iat, unixNow());
    EXPECT_EQ(jwt.claims["exp"].get<int64_t>(), iat + 3600);
  }
}

}  // namespace
}  // namespace oauth
