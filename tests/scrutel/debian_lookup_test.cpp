// The check against a database with Debian entries, over HTTP and from a
// directory: what Debian has fixed in the installed package is no finding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fixture_server.h"
#include "scrutel/http_date.h"
#include "scrutel/source_http.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace scrutel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kDatabase = "scrutel/debian_db";
constexpr const char* kEntries[] = {"DEBIAN-CVE-2023-0001",
                                    "DEBIAN-CVE-2024-0002",
                                    "DEBIAN-CVE-2024-0003",
                                    "QUO-UP-0001",
                                    "QUO-UP-0004",
                                    "DEBIAN-CVE-2024-0005",
                                    "DSA-9006-1"};

// Upstream names at their loaded versions, then the Debian source packages
// at their installed versions.
const std::vector<Module> kModules = {
    {"curl", "v7.88.1"},
    {"openssl", "v3.0.19"},
    {"curl", "7.88.1-10+deb12u5", "Debian:12"},
    {"openssl", "3.0.19-1~deb12u2", "Debian:12"},
};

struct Hit {
  std::string id;
  std::string module;
  std::string version;
  bool operator==(const Hit&) const = default;
};

std::vector<Hit> hits(const std::vector<Finding>& findings) {
  std::vector<Hit> out;
  for (const auto& f : findings) out.push_back({f.id, f.module, f.version});
  return out;
}

// Planted open: a later Debian fix (0002), an upstream SEMVER range over the
// loaded openssl (0004), a Debian update not yet installed (DSA-9006-1).
// Planted settled: Debian's fix before (2023-0001) and at (0003) the
// installed revision, the upstream entry of the same CVE as 2023-0001
// (QUO-UP-0001), and an entry for another Debian release (0005).
const std::vector<Hit> kOpen = {
    {"QUO-UP-0004", "openssl", "v3.0.19"},
    {"DEBIAN-CVE-2024-0002", "curl", "7.88.1-10+deb12u5"},
    {"DSA-9006-1", "openssl", "3.0.19-1~deb12u2"},
};

class DebianLookupTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const auto serve = [this](const std::string& path) {
      server_.Set(path, {.status = 200,
                         .body = testing::ReadTestData(kDatabase + path),
                         .lastModified = "Fri, 01 Mar 2024 00:00:00 GMT",
                         .stall = false});
    };
    serve("/index/modules.json");
    for (const char* id : kEntries) serve(std::string("/ID/") + id + ".json");
  }

  bool OverHTTP() const { return GetParam(); }

  std::string BaseURL() const {
    return OverHTTP() ? server_.URL()
                      : "file://" + std::string(QUORBIT_TEST_DATA) + "/" + kDatabase;
  }

  std::shared_ptr<HTTPSource> NewSource() {
    auto source = std::make_shared<HTTPSource>();
    source->baseURL = BaseURL();
    source->cacheDir = cache_.PathOf("scrutel");
    source->logger = logger_;
    return source;
  }

  testing::FixtureServer server_;
  testsupport::TempDir cache_{"scrutel-debian"};
  std::shared_ptr<testing::CapturingLogger> logger_ = std::make_shared<testing::CapturingLogger>();
};

TEST_P(DebianLookupTest, ReportsExactlyThePlantedOpenEntries) {
  auto findings = NewSource()->Lookup(base::Background(), kModules);
  ASSERT_TRUE(findings.Ok()) << findings.Err().Message();
  EXPECT_EQ(hits(*findings), kOpen);
  EXPECT_THAT(logger_->Lines(), IsEmpty());
}

TEST_P(DebianLookupTest, WithoutTheDebianPackagesUpstreamRangesDecide) {
  // Off Debian (or for a library no package ships) the upstream entry of a
  // CVE Debian has patched stays a finding: nothing says it was fixed.
  auto findings = NewSource()->Lookup(base::Background(), {kModules[0], kModules[1]});
  ASSERT_TRUE(findings.Ok()) << findings.Err().Message();
  EXPECT_EQ(hits(*findings), (std::vector<Hit>{{"QUO-UP-0001", "curl", "v7.88.1"},
                                               {"QUO-UP-0004", "openssl", "v3.0.19"}}));
}

TEST_P(DebianLookupTest, AnUpdatedPackageClosesItsEntries) {
  auto findings = NewSource()->Lookup(
      base::Background(),
      {{"curl", "7.88.1-10+deb12u12", "Debian:12"}, {"openssl", "3.0.19-1~deb12u3", "Debian:12"}});
  ASSERT_TRUE(findings.Ok()) << findings.Err().Message();
  EXPECT_THAT(*findings, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sources, DebianLookupTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "HTTP" : "File";
                         });

// A file:// database goes through the same cache: an unchanged file answers
// "not modified" and the cached copy serves, a changed one is read again.
TEST(FileDatabase, CacheFollowsTheFilesModificationTime) {
  testsupport::TempDir dir("scrutel-filedb");
  const fs::path db = dir.Path() / "db";
  fs::create_directories(db);
  fs::copy(fs::path(QUORBIT_TEST_DATA) / kDatabase, db, fs::copy_options::recursive);
  const auto logger = std::make_shared<testing::CapturingLogger>();
  const auto newSource = [&] {
    auto source = std::make_shared<HTTPSource>();
    source->baseURL = "file://" + db.string() + "/";
    source->cacheDir = dir.PathOf("cache");
    source->logger = logger;
    return source;
  };
  const std::vector<Module> openssl = {{"openssl", "3.0.19-1~deb12u2", "Debian:12"}};

  auto first = newSource()->Lookup(base::Background(), openssl);
  ASSERT_TRUE(first.Ok()) << first.Err().Message();
  EXPECT_EQ(hits(*first), (std::vector<Hit>{{"DSA-9006-1", "openssl", "3.0.19-1~deb12u2"}}));
  const auto cached = nlohmann::json::parse(std::ifstream(dir.PathOf("cache/id_DSA-9006-1.json")));
  struct stat st {};
  ASSERT_EQ(::stat((db / "ID/DSA-9006-1.json").c_str(), &st), 0);
  EXPECT_EQ(cached["last_modified"], FormatFileStamp(st.st_mtim));

  // The cached body serves while the file's time is unchanged, even when its
  // text is not: the validator is the time, as with a web server.
  const fs::path entry = db / "ID/DSA-9006-1.json";
  const auto stamp = fs::last_write_time(entry);
  std::string text = testing::ReadTestData(kDatabase + "/ID/DSA-9006-1.json");
  text.replace(text.find("3.0.19-1~deb12u3"), 16, "3.0.19-1~deb12u1");
  std::ofstream(entry) << text;
  fs::last_write_time(entry, stamp);
  auto second = newSource()->Lookup(base::Background(), openssl);
  ASSERT_TRUE(second.Ok()) << second.Err().Message();
  EXPECT_EQ(hits(*second), hits(*first));

  // A new time: read again, and the entry (now fixed before the installed
  // version) is no finding.
  const auto later = std::chrono::floor<std::chrono::seconds>(stamp) + std::chrono::seconds(5);
  fs::last_write_time(entry, later);
  auto third = newSource()->Lookup(base::Background(), openssl);
  ASSERT_TRUE(third.Ok()) << third.Err().Message();
  EXPECT_THAT(*third, IsEmpty());
  EXPECT_THAT(logger->Lines(), IsEmpty());

  // Rewritten within the same second: the nanoseconds tell, and the entry
  // (open again) is read again.
  std::ofstream(entry) << testing::ReadTestData(kDatabase + "/ID/DSA-9006-1.json");
  fs::last_write_time(entry, later + std::chrono::milliseconds(1));
  auto fourth = newSource()->Lookup(base::Background(), openssl);
  ASSERT_TRUE(fourth.Ok()) << fourth.Err().Message();
  EXPECT_EQ(hits(*fourth), hits(*first));

  fs::remove_all(db / "index");
  auto missing = newSource()->Lookup(base::Background(), openssl);
  ASSERT_FALSE(missing.Ok());
  EXPECT_THAT(missing.Err().Message(), ::testing::HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace scrutel
