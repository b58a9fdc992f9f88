// --doctor's report on the vulnerability self-check, ahead of the connection
// test (which fails here: nothing listens on the port).

#include "commands/doctor_components.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/build_record.h"
#include "json_output.h"
#include "run_binary.h"
#include "scrutel/database_status.h"
#include "scrutel/dpkg_database.h"
#include "scrutel/source_http.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the built program with --doctor in a temporary directory and returns the self-check lines
// of its output, so a test has to choose only the environment.
class DoctorComponents : public ::testing::Test {
 protected:
  std::vector<std::string> Report(const std::vector<std::pair<std::string, std::string>>& env) {
    const fs::path config = dir_.Path() / "config.yaml";
    std::ofstream(config) << "imap:\n  host: 127.0.0.1\n  port: 1\n  username: anna\n"
                             "  password: geheim\n  tls: false\n  insecure_plaintext: true\n";
    // This replaces the mode with 0600, because the program refuses a configuration that others
    // can read.
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    testsupport::RunOptions options;
    options.cwd = dir_.Path().string();
    options.env = {{"HOME", dir_.Path().string()}, {"TZ", "UTC0"}};
    // Inserting keeps entries that are already there, so a caller can add variables but cannot
    // replace HOME or TZ.
    options.env.insert(env.begin(), env.end());
    options.timeout = std::chrono::seconds(30);
    auto r = testsupport::RunBinary(
        QUORBIT_BINARY, {"--config", config.string(), "--log-format=json", "--doctor"}, options);
    // An EXPECT macro is needed in a function that returns a value, since the ASSERT macros return
    // without one.
    EXPECT_EQ(r.status, 1) << r.out << r.err;  // the connection test fails
    return testsupport::SelfCheckLines(r.out);
  }

  testsupport::TempDir dir_{"quorbit-doctor-components"};
};

TEST_F(DoctorComponents, OneRowPerComponentThenTheDatabase) {
  const std::string db = std::string(QUORBIT_TEST_DATA) + "/scrutel/debian_db";
  const auto lines = Report({{"QUORBIT_SELFCHECK_DATABASE_URL", "file://" + db}});
  // The column headings are at index 1 and the components start at index 2. With the database line
  // at the end that makes at least the number of components plus 3, and the check keeps the
  // indexes below in range.
  ASSERT_GE(lines.size(), base::BuildComponents().size() + 3);
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(" +component +built +loaded +Debian package"));
  for (size_t i = 0; i < base::BuildComponents().size(); ++i) {
    const auto& c = base::BuildComponents()[i];
    EXPECT_THAT(lines[i + 2], StartsWith("  " + c.path + " "));
    // The spaces on both sides make the version fill a whole column: 1.2 would not be found in
    // 1.2.10.
    EXPECT_THAT(lines[i + 2], HasSubstr(" " + c.version.substr(1) + " "));  // without the "v"
  }
  // The age depends on the times of the test data files, so the expected text takes everything
  // after the last comma from the line itself. The next check then tests only that it ends in old.
  EXPECT_EQ(lines.back(), "✓ vulnerability database file://" + db +
                              " (selfcheck.database_url): 2 packages "
                              "indexed, " +
                              lines.back().substr(lines.back().rfind(", ") + 2));
  EXPECT_THAT(lines.back(), ::testing::EndsWith(" old"));
}

// Without a run-time setting the database is the build's: the built-in
// default, which holds nothing for these components, or the one chosen at
// build time (the test build's is a closed loopback port).
TEST_F(DoctorComponents, SaysPlainlyWhenNoDatabaseIsConfigured) {
  const auto lines = Report({});
  ASSERT_FALSE(lines.empty());
  const std::string buildTime = scrutel::DefaultBaseURL;
  EXPECT_THAT(lines.back(), StartsWith("✗ vulnerability database " + buildTime + " ("));
  // DefaultBaseURL is fixed when the program is built, so one build of this test runs only one of
  // the two branches.
  if (buildTime == scrutel::BuiltInBaseURL) {
    EXPECT_THAT(lines.back(),
                HasSubstr("the self-check cannot find anything for this program's components"));
  } else {
    EXPECT_THAT(lines.back(), HasSubstr(" (set at build time) cannot be read: "));
  }
}

TEST_F(DoctorComponents, AnUnreadableDatabaseIsNamed) {
  const auto lines = Report({{"QUORBIT_SELFCHECK_DATABASE_URL", "file:///nonexistent/db"}});
  ASSERT_FALSE(lines.empty());
  // The comparison stops before the reason, which is not fixed by this test.
  EXPECT_THAT(lines.back(), StartsWith("✗ vulnerability database file:///nonexistent/db "
                                       "(selfcheck.database_url) cannot be read: "));
}

// The database's lines for each way of choosing it: who chose it, the
// release it covers against this system's, the last complete check.
TEST(DoctorDatabaseLines, SayWhoChoseItWhatItCoversAndWhenItWasChecked) {
  using scrutel::DatabaseOrigin;
  // The time is passed to the formatter, so the ages do not depend on the clock: a database
  // modified at now - 180 is 3 minutes old, and a check at now - 3600 is shown as 04:46 UTC.
  const std::time_t now = 1765000000;  // 2025-12-06 05:46:40 UTC
  struct Case {
    const char* name;
    scrutel::DatabaseStatus db;
    std::string host;
    std::vector<std::string> want;  // the lines after the components' notes
  };
  // covers has three states: no value means the database does not record its release, an empty
  // list means it records that it covers no Debian release, and a filled list names the releases.
  const auto status = [&](DatabaseOrigin origin, std::optional<std::vector<std::string>> covers,
                          std::optional<std::time_t> checked) {
    return scrutel::DatabaseStatus{.url = "file:///srv/db",
                                   .origin = origin,
                                   .packages = 6,
                                   .modified = now - 180,
                                   .err = {},
                                   .ecosystems = std::move(covers),
                                   .lastCompleteCheck = checked};
  };
  // A host on Debian:12 with a database for Debian:11 turns the last line from ✓ into ✗, even with
  // a check made just now. A database without a recorded release keeps its ✓, since nothing shows
  // a mismatch.
  const std::vector<Case> cases = {
      {"built-in default",
       scrutel::DatabaseStatus{.url = "https://vuln.go.dev", .origin = DatabaseOrigin::kBuiltIn},
       "Debian:12",
       {"✗ vulnerability database https://vuln.go.dev (the built-in default): none is "
        "configured, so the self-check cannot find anything for this program's components; "
        "build one with quorbit-vulndb and set selfcheck.database_url (see README)"}},
      {"set at build time",
       status(DatabaseOrigin::kBuildTime, std::vector<std::string>{"Debian:12"}, now - 3600),
       "Debian:12",
       {"  the database covers Debian:12", "  last complete check: 2025-12-06 04:46 UTC",
        "✓ vulnerability database file:///srv/db (set at build time): 6 packages indexed, 3 "
        "minutes old"}},
      {"set at run time, never checked",
       status(DatabaseOrigin::kRunTime, std::vector<std::string>{}, std::nullopt),
       "",
       {"  the database covers upstream names only, no Debian release",
        "  no complete check of this database recorded yet (the service notes each check that "
        "read every entry in its cache directory)",
        "✓ vulnerability database file:///srv/db (selfcheck.database_url): 6 packages indexed, "
        "3 minutes old"}},
      {"another release",
       status(DatabaseOrigin::kRunTime, std::vector<std::string>{"Debian:11"}, now),
       "Debian:12",
       {"  the database covers Debian:11", "  last complete check: 2025-12-06 05:46 UTC",
        "✗ vulnerability database file:///srv/db (selfcheck.database_url) covers Debian:11, but "
        "this system is Debian:12: no Debian package can match; build it from the Debian:12 "
        "archive"}},
      {"release not recorded",
       status(DatabaseOrigin::kBuildTime, std::nullopt, std::nullopt),
       "Debian:12",
       {"  the database does not record which release it covers (built before quorbit-vulndb "
        "recorded it)",
        "  no complete check of this database recorded yet (the service notes each check that "
        "read every entry in its cache directory)",
        "✓ vulnerability database file:///srv/db (set at build time): 6 packages indexed, 3 "
        "minutes old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the host's release is set, because the expected lines concern the database alone.
    scrutel::Components components;
    components.ecosystem = c.host;
    const auto lines = commands::FormatComponentReport(components, c.db, now);
    ASSERT_GE(lines.size(), c.want.size());
    // Only the last lines are compared. The size check above must come first, or the iterator
    // could point before the beginning.
    const std::vector<std::string> tail(lines.end() - static_cast<long>(c.want.size()),
                                        lines.end());
    EXPECT_EQ(tail, c.want);
  }
}

// The release a database built by quorbit-vulndb covers, and the last
// complete check the service noted in the cache directory it shares.
TEST_F(DoctorComponents, NamesTheReleaseAndTheLastCompleteCheck) {
  const fs::path db = dir_.Path() / "db";
  // The test data is copied because the next steps write db.json into its index.
  fs::copy(std::string(QUORBIT_TEST_DATA) + "/scrutel/debian_db", db, fs::copy_options::recursive);
  // The doctor compares the database with the system it runs on, so the test records this
  // machine's own release. On a system without one it writes an empty list and expects the line
  // for upstream names only.
  const std::string host = scrutel::DpkgDatabase().Ecosystem();
  std::ofstream(db / "index/db.json") << nlohmann::json{
      {"ecosystems", host.empty() ? std::vector<std::string>{} : std::vector<std::string>{host}}};
  // Report sets HOME to this directory, so the program it starts finds the cache here. The note
  // names the database by the same URL that is passed in the environment below.
  fs::create_directories(dir_.Path() / ".cache/scrutel");
  std::ofstream(dir_.Path() / ".cache/scrutel/last_check.json")
      << nlohmann::json{{"checked_at", 1765000000}, {"database", "file://" + db.string()}};

  const auto lines = Report({{"QUORBIT_SELFCHECK_DATABASE_URL", "file://" + db.string()}});
  ASSERT_GE(lines.size(), 3u);
  // The last three lines have a fixed order: the release, the last complete check and then the
  // database, so they are counted from the end whatever the number of components.
  EXPECT_EQ(lines[lines.size() - 3],
            host.empty() ? "  the database covers upstream names only, no Debian release"
                         : "  the database covers " + host);
  // 1765000000 is 05:46:40 UTC on that day, and the report leaves out the seconds.
  EXPECT_EQ(lines[lines.size() - 2], "  last complete check: 2025-12-06 05:46 UTC");
  EXPECT_THAT(lines.back(), StartsWith("✓ vulnerability database file://" + db.string() +
                                       " (selfcheck.database_url): 2 packages indexed"));
}

}  // namespace
