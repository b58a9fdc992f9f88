// The refresh token file and the refresh token grant, whose server may
// rotate the token on every use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "capturing_handler.h"
#include "error_printer.h"
#include "oauth/refresh_token_source.h"
#include "oauth/refresh_token_store.h"
#include "scoped_env.h"
#include "scripted_https_server.h"
#include "temp_dir.h"
#include "tls_files.h"

namespace oauth {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Answer = testsupport::ScriptedHTTPSServer::Answer;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RefreshTokenStoreTest, LoadsWhatWasSavedAndNothingElse) {
  testsupport::TempDir dir("quorbit-refresh-token");
  const std::string path = dir.PathOf("refresh_token");

  auto missing = LoadRefreshToken(path);
  ASSERT_TRUE(missing.Ok()) << missing.Err();
  EXPECT_FALSE(missing->has_value());

  writeFile(path, "rt-by-hand\r\n");
  auto byHand = LoadRefreshToken(path);
  ASSERT_TRUE(byHand.Ok()) << byHand.Err();
  EXPECT_EQ(byHand->value_or(""), "rt-by-hand");

  ASSERT_TRUE(SaveRefreshToken(path, "rt-saved").Ok());
  EXPECT_EQ(readFile(path), "rt-saved\n");
  EXPECT_EQ(modeOf(path), 0600u);
  auto saved = LoadRefreshToken(path);
  ASSERT_TRUE(saved.Ok()) << saved.Err();
  EXPECT_EQ(saved->value_or(""), "rt-saved");
  // Replaced by a rename: no temporary file stays behind.
  EXPECT_THAT(namesIn(dir.Path()), ElementsAre("refresh_token"));
}

// The file is replaced, never written through: a link planted at its name
// is replaced with it, and what it pointed at stays as it was.
TEST(RefreshTokenStoreTest, SaveReplacesALinkInsteadOfWritingThroughIt) {
  testsupport::TempDir dir("quorbit-refresh-token");
  const std::string target = dir.PathOf("elsewhere");
  writeFile(target, "precious");
  fs::create_symlink(target, dir.PathOf("refresh_token"));

  ASSERT_TRUE(SaveRefreshToken(dir.PathOf("refresh_token"), "rt-2").Ok());
  EXPECT_EQ(readFile(target), "precious");
  EXPECT_FALSE(fs::is_symlink(dir.PathOf("refresh_token")));
  EXPECT_EQ(readFile(dir.PathOf("refresh_token")), "rt-2\n");
}

TEST(RefreshTokenStoreTest, SaveIntoAMissingFolderFails) {
  testsupport::TempDir dir("quorbit-refresh-token");
  const base::Error err = SaveRefreshToken(dir.PathOf("gone/refresh_token"), "rt-2");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("save refresh token"));
  EXPECT_THAT(err.Message(), HasSubstr(dir.PathOf("gone")));
}

Answer granted(const std::string& accessToken, const std::string& refreshToken) {
  std::string body = R"({"access_token":")" + accessToken + R"(","expires_in":3600)";
  if (!refreshToken.empty()) body += R"(,"refresh_token":")" + refreshToken + R"(")";
  return Answer{.status = 200,
                .contentType = "application/json",
                .body = body + "}",
                .headers = {},
                .hold = false};
}

class RefreshTokenSourceTest : public ::testing::Test {
 protected:
  Settings settings(const std::string& tokenFile) const {
    Settings s;
    s.tokenURL = server_.URL("/token");
    s.clientID = "app";
    s.refreshToken = "rt-configured";
    s.refreshTokenFile = tokenFile;
    return s;
  }
  // The refresh tokens the server was sent, in order.
  std::vector<std::string> sentTokens() const {
    std::vector<std::string> sent;
    for (const auto& r : server_.Requests()) {
      const auto it = r.form.find("refresh_token");
      sent.push_back(it == r.form.end() ? "" : it->second);
    }
    return sent;
  }

  testsupport::ScopedEnv certFile_{"SSL_CERT_FILE", testsupport::SharedTLSFiles().caFile};
  testsupport::ScriptedHTTPSServer server_;
  testsupport::TempDir dir_{"quorbit-refresh-source"};
  std::shared_ptr<testsupport::CapturingHandler> log_ =
      std::make_shared<testsupport::CapturingHandler>();
  logging::Logger logger_{log_};
};

TEST_F(RefreshTokenSourceTest, RotatedTokenIsSavedAndUsedFromThenOn) {
  const std::string file = dir_.PathOf("refresh_token");
  server_.Script("/token", {granted("at-1", "rt-2"), granted("at-2", "")});
  RefreshTokenSource source(settings(file), logger_);
  EXPECT_EQ(source.Kind(), "refresh token");

  auto first = source.Fetch(base::Background());
  ASSERT_TRUE(first.Ok()) << first.Err();
  EXPECT_EQ(first->accessToken, "at-1");
  EXPECT_EQ(readFile(file), "rt-2\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_THAT(namesIn(dir_.Path()), ElementsAre("refresh_token"));

  // An answer without a new token keeps the last one.
  auto second = source.Fetch(base::Background());
  ASSERT_TRUE(second.Ok()) << second.Err();
  EXPECT_EQ(second->accessToken, "at-2");
  EXPECT_EQ(readFile(file), "rt-2\n");

  // After a restart the file wins over the configured token.
  RefreshTokenSource restarted(settings(file), logger_);
  ASSERT_TRUE(restarted.Fetch(base::Background()).Ok());
  EXPECT_THAT(sentTokens(), ElementsAre("rt-configured", "rt-2", "rt-2"));

  const auto form = server_.Requests()[0].form;
  EXPECT_EQ(form.at("grant_type"), "refresh_token");
  EXPECT_EQ(form.at("client_id"), "app");
  EXPECT_EQ(form.count("client_secret"), 0u);
  EXPECT_TRUE(log_->Records().empty());
}

TEST_F(RefreshTokenSourceTest, TokenThatCannotBeSavedIsStillUsedAndLoudlyReported) {
  const std::string file = dir_.PathOf("gone/refresh_token");
  server_.Script("/token", {granted("at-1", "rt-2"), granted("at-2", "rt-3")});
  RefreshTokenSource source(settings(file), logger_);

  auto first = source.Fetch(base::Background());
  ASSERT_TRUE(first.Ok()) << first.Err();
  EXPECT_EQ(first->accessToken, "at-1");
  auto second = source.Fetch(base::Background());
  ASSERT_TRUE(second.Ok()) << second.Err();
  EXPECT_THAT(sentTokens(), ElementsAre("rt-configured", "rt-2"));

  const auto records = log_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].record.level, logging::kError);
  EXPECT_THAT(records[0].record.message, HasSubstr("NOT SAVED"));
  std::string attrs;
  for (const auto& a : records[0].record.attrs) attrs += a.key + "=" + a.value.Text() + " ";
  EXPECT_THAT(attrs, HasSubstr("file=" + file));
  EXPECT_THAT(attrs, HasSubstr("error="));
  EXPECT_THAT(attrs, ::testing::Not(HasSubstr("rt-2")));
}

TEST_F(RefreshTokenSourceTest, WithoutAFileRotatedTokensAreKeptInMemoryAndThatIsSaidOnce) {
  server_.Script("/token", {granted("at-1", "rt-2"), granted("at-2", "rt-3"), granted("at-3", "")});
  RefreshTokenSource source(settings(""), logger_);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(source.Fetch(base::Background()).Ok());
  EXPECT_THAT(sentTokens(), ElementsAre("rt-configured", "rt-2", "rt-3"));
  const auto records = log_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].record.level, logging::kWarn);
}

TEST_F(RefreshTokenSourceTest, WithoutAnyTokenFetchFailsBeforeAsking) {
  Settings s = settings(dir_.PathOf("refresh_token"));
  s.refreshToken.clear();
  RefreshTokenSource source(s, logger_);
  auto got = source.Fetch(base::Background());
  ASSERT_FALSE(got.Ok());
  EXPECT_THAT(got.Err().Message(), HasSubstr("no refresh token"));
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace oauth
