// --doctor's report on the vulnerability self-check, ahead of the connection
// test (which fails here: nothing listens on the port).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/build_record.h"
#include "json_output.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class DoctorComponents : public ::testing::Test {
 protected:
  std::vector<std::string> Report(const std::vector<std::pair<std::string, std::string>>& env) {
    const fs::path config = dir_.Path() / "config.yaml";
    std::ofstream(config) << "imap:\n  host: 127.0.0.1\n  port: 1\n  username: anna\n"
                             "  password: geheim\n  tls: false\n  insecure_plaintext: true\n";
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    testsupport::RunOptions options;
    options.cwd = dir_.Path().string();
    options.env = {{"HOME", dir_.Path().string()}, {"TZ", "UTC0"}};
    options.env.insert(env.begin(), env.end());
    options.timeout = std::chrono::seconds(30);
    auto r = testsupport::RunBinary(
        QUORBIT_BINARY, {"--config", config.string(), "--log-format=json", "--doctor"}, options);
    EXPECT_EQ(r.status, 1) << r.out << r.err;  // the connection test fails
    return testsupport::SelfCheckLines(r.out);
  }

  testsupport::TempDir dir_{"quorbit-doctor-components"};
};

TEST_F(DoctorComponents, OneRowPerComponentThenTheDatabase) {
  const std::string db = std::string(QUORBIT_TEST_DATA) + "/scrutel/debian_db";
  const auto lines = Report({{"QUORBIT_SELFCHECK_DATABASE_URL", "file://" + db}});
  ASSERT_GE(lines.size(), base::BuildComponents().size() + 3);
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(" +component +built +loaded +Debian package"));
  for (size_t i = 0; i < base::BuildComponents().size(); ++i) {
    const auto& c = base::BuildComponents()[i];
    EXPECT_THAT(lines[i + 2], StartsWith("  " + c.path + " "));
    EXPECT_THAT(lines[i + 2], HasSubstr(" " + c.version.substr(1) + " "));  // without the "v"
  }
  EXPECT_EQ(lines.back(), "✓ vulnerability database file://" + db +
                              " (selfcheck.database_url): 2 packages "
                              "indexed, " +
                              lines.back().substr(lines.back().rfind(", ") + 2));
  EXPECT_THAT(lines.back(), ::testing::EndsWith(" old"));
}

TEST_F(DoctorComponents, SaysPlainlyWhenNoDatabaseIsConfigured) {
  const auto lines = Report({});
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("✗ vulnerability database "));
  EXPECT_THAT(lines.back(),
              HasSubstr("the self-check cannot find anything for this program's components"));
}

TEST_F(DoctorComponents, AnUnreadableDatabaseIsNamed) {
  const auto lines = Report({{"QUORBIT_SELFCHECK_DATABASE_URL", "file:///nonexistent/db"}});
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("✗ vulnerability database file:///nonexistent/db "
                                       "(selfcheck.database_url) cannot be read: "));
}

}  // namespace
