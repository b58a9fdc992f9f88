// The service signing in with OAuth 2.0 against a real authorization server
// (oidc-provider) and a Dovecot that checks its tokens there: tokens that
// live a few seconds, so that every reconnect needs a new one; a refresh
// token the server rotates on each use; a client revoked while the service
// runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "background_process.h"
#include "base/ignore.h"
#include "dovecot_server.h"
#include "error_printer.h"
#include "imapclient/client.h"
#include "mail_text.h"
#include "oauth_server.h"
#include "scripted_https_server.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::DovecotServer;
using testsupport::OAuthClient;
using testsupport::OAuthServer;

constexpr auto kTokenLifetime = 3s;
constexpr const char* kKeyword = "vemla-xrechnung";

std::string invoice(const std::string& subject) {
  return testsupport::MailWithAttachments(
      subject,
      {{fs::path(QUORBIT_TEST_DATA) / "xrechnung" / "01.01a-INVOICE_ubl.xml", "application/xml"}});
}

class OAuthService : public ::testing::Test {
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
    ASSERT_FALSE(oauth_->SetLifetimes(kTokenLifetime, 24h));
    account_ = dovecot_->NewAccount();
  }

  // The configuration for this test's account with `oauth2` below
  // imap.oauth2 (indented by four spaces).
  void Configure(const std::string& oauth2) {
    std::ofstream(ConfigPath()) << "imap:\n"
                                << "  host: 127.0.0.1\n"
                                << "  port: " << dovecot_->PlainPort() << "\n"
                                << "  insecure_plaintext: true\n"
                                << "  username: " << account_.user << "\n"
                                << "  auth: oauth2\n"
                                << "  oauth2:\n"
                                << "    token_url: " << oauth_->TokenURL() << "\n"
                                << "    scope: mail\n"
                                << oauth2 << "scanner:\n"
                                << "  state_file_path: " << StatePath() << "\n"
                                << "  reconnect_delay_seconds: 0\n";
    ::chmod(ConfigPath().c_str(), 0600);
  }

  std::unique_ptr<testsupport::BackgroundProcess> Start() {
    return std::make_unique<testsupport::BackgroundProcess>(
        QUORBIT_BINARY,
        std::vector<std::string>{"--config", ConfigPath(), "--log-format=json", "--apply"},
        dir_.Path().string(),
        std::map<std::string, std::string>{{"SSL_CERT_FILE", oauth_->CAFile()},
                                           {"HOME", dir_.Path().string()},
                                           {"XDG_CACHE_HOME", dir_.PathOf("cache")}});
  }

  void Deliver(const std::string& message) {
    ASSERT_EQ(dovecot_->AppendMessage(account_, "INBOX", message), "");
  }

  // How many messages of INBOX carry the keyword, read with the password.
  size_t Tagged() {
    imapclient::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = dovecot_->PlainPort();
    cfg.insecurePlaintext = true;
    auto client = imapclient::Client::Dial(base::Background(), cfg);
    if (!client.Ok()) return 0;
    if (client->Login(base::Background(), account_.user, account_.password)) return 0;
    if (!client->Select(base::Background(), "INBOX", false).Ok()) return 0;
    imapclient::SearchCriteria criteria;
    criteria.flag = kKeyword;
    auto uids = client->SearchUIDs(base::Background(), criteria);
    base::Ignore(client->Close(), "only the count matters");
    return uids.Ok() ? uids->size() : 0;
  }

  // Lets the service's token run out, cuts its connection and waits for
  // the reconnect, which needs a new token; then delivers an invoice, which
  // must be tagged.
  void ExpireAndReconnect(testsupport::BackgroundProcess& service, int round) {
    std::this_thread::sleep_for(kTokenLifetime + 1s);
    ASSERT_EQ(dovecot_->DropConnections(account_), "");
    ASSERT_TRUE(service.WaitForOutput("reconnected successfully", 60s, round)) << service.Out();
    Deliver(invoice("Rechnung " + std::to_string(round)));
    ASSERT_TRUE(service.WaitForOutput("\"tagged\":true", 60s, round + 1)) << service.Out();
  }

  std::string ConfigPath() const { return dir_.PathOf("config.yaml"); }
  std::string StatePath() const { return dir_.PathOf("state.json"); }

  static OAuthServer* oauth_;
  static DovecotServer* dovecot_;
  static std::string startError_;
  testsupport::IMAPServer::Account account_;
  testsupport::TempDir dir_{"quorbit-oauth-service"};
};

OAuthServer* OAuthService::oauth_ = nullptr;
DovecotServer* OAuthService::dovecot_ = nullptr;
std::string OAuthService::startError_;

TEST_F(OAuthService, ClientCredentialsServePastSeveralTokenLifetimes) {
  auto client = oauth_->AddClient(OAuthServer::ClientKind::kService, account_.user);
  ASSERT_TRUE(client.Ok()) << client.Err();
  Configure("    client_id: " + client->id + "\n    client_secret: " + client->secret + "\n");
  Deliver(invoice("Rechnung 0"));

  auto service = Start();
  ASSERT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 60s))
      << service->Out() << service->Err();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ExpireAndReconnect(*service, round);
  }
  EXPECT_EQ(Tagged(), 4u);
  EXPECT_TRUE(service->WaitForOutput("oauth2 token renewed", 1s, 4)) << service->Out();
  EXPECT_THAT(service->Out(), ::testing::Not(::testing::HasSubstr(client->secret)));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << service->Out();
}

// Each use of the refresh token gives a new one and retires the old; the
// server revokes the whole grant when a retired one comes again. So the
// service keeps working only if it stores each new token and uses it.
TEST_F(OAuthService, RotatedRefreshTokenIsStoredAndUsed) {
  auto client = oauth_->AddClient(OAuthServer::ClientKind::kDevice, "");
  ASSERT_TRUE(client.Ok()) << client.Err();
  auto initial = oauth_->MintRefreshToken(*client, account_.user);
  ASSERT_TRUE(initial.Ok()) << initial.Err();
  Configure("    client_id: " + client->id + "\n    client_secret: " + client->secret +
            "\n    refresh_token: " + *initial + "\n");
  Deliver(invoice("Rechnung 0"));

  auto service = Start();
  ASSERT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 60s))
      << service->Out() << service->Err();
  const std::string tokenFile = StatePath() + ".refresh-token";
  std::string kept = testsupport::ReadFile(tokenFile);
  EXPECT_NE(kept, "");
  EXPECT_NE(kept, *initial);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ExpireAndReconnect(*service, round);
    const std::string next = testsupport::ReadFile(tokenFile);
    EXPECT_NE(next, kept) << "each renewal stores the token the server rotated to";
    kept = next;
  }
  struct stat st {};
  ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Tagged(), 3u);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << service->Out();

  // A new start uses the stored token, not the configured one, which the
  // server retired long ago (and would answer by revoking the grant).
  auto restarted = Start();
  ASSERT_TRUE(restarted->WaitForOutput("startup scan complete, entering idle", 60s))
      << restarted->Out() << restarted->Err();
  restarted->Signal(SIGTERM);
  EXPECT_EQ(restarted->Wait(30s), 0) << restarted->Out();
  auto stats = oauth_->Stats();
  ASSERT_TRUE(stats.Ok()) << stats.Err();
  EXPECT_EQ(stats->refused["refresh_token"], 0);
}

// A client the authorization server has dropped cannot come back by
// restarting: the service says so and ends with the configuration-error
// status, which the unit does not restart.
TEST_F(OAuthService, RevokedClientEndsWithTheConfigurationStatus) {
  auto client = oauth_->AddClient(OAuthServer::ClientKind::kService, account_.user);
  ASSERT_TRUE(client.Ok()) << client.Err();
  Configure("    client_id: " + client->id + "\n    client_secret: " + client->secret + "\n");

  auto service = Start();
  ASSERT_TRUE(service->WaitForOutput("startup scan complete, entering idle", 60s))
      << service->Out() << service->Err();
  ASSERT_FALSE(oauth_->RevokeClient(*client));
  std::this_thread::sleep_for(kTokenLifetime + 1s);
  ASSERT_EQ(dovecot_->DropConnections(account_), "");
  EXPECT_EQ(service->Wait(60s), 2) << service->Out();
  EXPECT_THAT(service->Out(), ::testing::HasSubstr("invalid_client"));
  EXPECT_THAT(service->Out(), ::testing::HasSubstr("a restart cannot cure this"));
  EXPECT_THAT(service->Out(), ::testing::Not(::testing::HasSubstr(client->secret)));

  auto again = Start();
  EXPECT_EQ(again->Wait(60s), 2) << again->Out();
}

// The service stops on SIGTERM at any point; a token endpoint that takes its
// time (here: one that never answers) must not hold the stop up until the
// request's own time limit.
TEST_F(OAuthService, AStalledTokenEndpointDoesNotHoldUpAStop) {
  testsupport::ScriptedHTTPSServer endpoint;
  testsupport::ScriptedHTTPSServer::Answer never;
  never.hold = true;
  endpoint.Script("/token", {never});
  Configure("    client_id: quorbit\n    client_secret: geheim\n");
  {
    // The configured endpoint is the real server's; this test's goes in its place.
    std::ifstream in(ConfigPath());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = oauth_->TokenURL();
    text.replace(text.find(from), from.size(), endpoint.URL("/token"));
    std::ofstream(ConfigPath()) << text;
  }
  auto service = std::make_unique<testsupport::BackgroundProcess>(
      QUORBIT_BINARY,
      std::vector<std::string>{"--config", ConfigPath(), "--log-format=json", "--apply"},
      dir_.Path().string(),
      std::map<std::string, std::string>{{"SSL_CERT_FILE", testsupport::SharedTLSFiles().caFile},
                                         {"HOME", dir_.Path().string()},
                                         {"XDG_CACHE_HOME", dir_.PathOf("cache")}});
  ASSERT_TRUE(endpoint.WaitForRequests(1)) << service->Out() << service->Err();
  service->Signal(SIGTERM);
  // Well inside the request's own limit of a minute.
  EXPECT_EQ(service->Wait(20s), 0) << service->Out() << service->Err();
  endpoint.Release();
}

}  // namespace
