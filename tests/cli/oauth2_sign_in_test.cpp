// quorbit --oauth2-sign-in against a real authorization server on
// 127.0.0.1: the code it shows signs the user in, the refresh token it keeps
// is the one the service can use, and what the administrator must fix ends
// with status 2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>

#include "background_process.h"
#include "base/context.h"
#include "oauth/refresh_token_store.h"
#include "oauth/token_endpoint.h"
#include "oauth_server.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::OAuthClient;
using testsupport::OAuthServer;

// The tests share one authorization server, while each gets its own directory for configuration,
// state and home.
class OAuth2SignInProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw pointer keeps the server alive between tests until TearDownTestSuite deletes it. A
    // failed launch leaves it null and the reason in startError_.
    server_ = OAuthServer::Launch({.mailboxUser = "anna"}, startError_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no body uses a null server_.
  void SetUp() override { ASSERT_NE(server_, nullptr) << startError_; }

  // A configuration for `client`; the device authorization URL only when
  // `withDeviceURL`.
  std::string WriteConfig(const OAuthClient& client, bool withDeviceURL) {
    std::string text =
        "imap:\n  host: 127.0.0.1\n  username: anna\n  auth: oauth2\n"
        "  oauth2:\n    token_url: " +
        server_->TokenURL() + "\n    client_id: " + client.id +
        "\n    client_secret: " + client.secret + "\n    scope: offline_access mail\n";
    // The four spaces put this line into the oauth2 section, so it must be added before the
    // scanner section begins.
    if (withDeviceURL)
      text += "    device_authorization_url: " + server_->DeviceAuthorizationURL() + "\n";
    text += "scanner:\n  state_file_path: " + dir_.PathOf("state.json") + "\n";
    const std::string path = dir_.PathOf("config.yaml");
    // The temporary stream is closed at the end of the statement, so the text is written out
    // before the program starts.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path;
  }

  // SSL_CERT_FILE lets the child's TLS library accept the test server's own certificate authority.
  testsupport::BackgroundProcess Start(const std::string& configPath) {
    return testsupport::BackgroundProcess(
        QUORBIT_BINARY, {"--config=" + configPath, "--log-format=plain", "--oauth2-sign-in"},
        dir_.Path().string(),
        {{"SSL_CERT_FILE", server_->CAFile()}, {"HOME", dir_.Path().string()}});
  }

  // The name is the state_file_path from WriteConfig with a suffix, so the two must change
  // together.
  std::string TokenFile() const { return dir_.PathOf("state.json.refresh-token"); }

  static OAuthServer* server_;
  static std::string startError_;
  // GoogleTest builds a new fixture for each test, so a token kept by one test is not found by the
  // other.
  testsupport::TempDir dir_{"quorbit-sign-in"};
};

OAuthServer* OAuth2SignInProcess::server_ = nullptr;
std::string OAuth2SignInProcess::startError_;

TEST_F(OAuth2SignInProcess, TheShownCodeSignsInAndTheTokenIsKept) {
  const OAuthClient& client = server_->DeviceClient();
  auto process = Start(WriteConfig(client, true));
  // The program keeps running while it waits for the approval, so the test waits for this text
  // before it reads the code from the output.
  ASSERT_TRUE(process.WaitForOutput("Waiting for the sign-in", 30s)) << process.Err();
  std::smatch code;
  // The match results hold iterators into this string, so it needs a name and must outlive code,
  // which is used again for the approval.
  const std::string shown = process.Out();
  ASSERT_TRUE(std::regex_search(shown, code, std::regex("enter the code ([A-Z-]+)"))) << shown;
  EXPECT_NE(shown.find("open " + server_->Issuer()), std::string::npos) << shown;
  // The user approves in a browser.
  ASSERT_FALSE(server_->ApproveDevice(code[1], "anna"));

  ASSERT_EQ(process.Wait(60s), 0) << process.Out() << process.Err();
  EXPECT_NE(process.Out().find("The refresh token is kept in " + TokenFile()), std::string::npos)
      << process.Out();
  struct stat st {};
  ASSERT_EQ(::stat(TokenFile().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The service's first refresh with the kept token works.
  setenv("SSL_CERT_FILE", server_->CAFile().c_str(), 1);
  auto kept = oauth::LoadRefreshToken(TokenFile());
  ASSERT_TRUE(kept.Ok()) << kept.Err().Message();
  ASSERT_TRUE(kept->has_value());
  // This request runs in the test process, not in the child, which is why SSL_CERT_FILE was set
  // here as well. The first star on kept opens the result, the second the optional inside it.
  auto refreshed = oauth::RequestToken(base::Background(), server_->TokenURL(),
                                       {{"grant_type", "refresh_token"},
                                        {"refresh_token", **kept},
                                        {"client_id", client.id},
                                        {"client_secret", client.secret}});
  EXPECT_TRUE(refreshed.Ok()) << refreshed.Err().Message();
}

TEST_F(OAuth2SignInProcess, WhatTheAdministratorMustFixEndsWithStatusTwo) {
  // Creating a client and then revoking it gives an id and a secret in the right form that the
  // server refuses.
  auto revoked = server_->AddClient(OAuthServer::ClientKind::kDevice, "anna");
  ASSERT_TRUE(revoked.Ok()) << revoked.Err().Message();
  ASSERT_FALSE(server_->RevokeClient(*revoked));
  struct Case {
    std::string name;
    OAuthClient client;
    bool withDeviceURL;
    std::string wantError;
  };
  const Case cases[] = {
      {"no device authorization URL", server_->DeviceClient(), false,
       "imap.oauth2.device_authorization_url is not set"},
      {"client refused", *revoked, true, "invalid_client"},
  };
  // Both cases write the same configuration file in turn, and neither may leave a token behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = Start(WriteConfig(c.client, c.withDeviceURL));
    EXPECT_EQ(process.Wait(60s), 2) << process.Out() << process.Err();
    // The log goes to standard output once the configuration is read.
    const std::string said = process.Out() + process.Err();
    EXPECT_NE(said.find(c.wantError), std::string::npos) << said;
    EXPECT_EQ(said.find(c.client.secret), std::string::npos) << "shows the secret";
    EXPECT_FALSE(std::ifstream(TokenFile()).good());
  }
}

}  // namespace
