#include "scrutel/vulndb_mirror.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scrutel/source_http.h"
#include "temp_dir.h"

namespace scrutel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using Files = std::vector<std::pair<std::string, std::string>>;

// An OSV entry with one range per affected package: {ecosystem, name, range type, fixed}.
struct Affects {
  const char* ecosystem;
  const char* name;
  const char* type;
  const char* fixed;
};

std::string entry(const std::string& id, const std::vector<Affects>& affected) {
  nlohmann::json doc = {{"schema_version", "1.6.0"},
                        {"id", id},
                        {"modified", "2024-05-01T00:00:00Z"},
                        {"summary", "entry " + id}};
  for (const auto& a : affected) {
    doc["affected"].push_back(
        {{"package", {{"ecosystem", a.ecosystem}, {"name", a.name}}},
         {"ranges",
          {{{"type", a.type}, {"events", {{{"introduced", "0"}}, {{"fixed", a.fixed}}}}}}}});
  }
  return doc.dump(2);
}

void writeZip(const std::string& path, const Files& files) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, text] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, text.data(), text.size()),
              static_cast<la_ssize_t>(text.size()));
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string readFile(const fs::path& path) {
  std::ostringstream out;
  out << std::ifstream(path).rdbuf();
  return out.str();
}

std::vector<std::string> entryFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class VulndbMirrorTest : public ::testing::Test {
 protected:
  MirrorOptions Options(std::vector<std::string> archives) const {
    return MirrorOptions{.Archives = std::move(archives),
                         .UpstreamNames = {"openssl", "curl"},
                         .DebianSources = {"curl", "glib2.0"},
                         .OutputDir = Out().string()};
  }
  fs::path Out() const { return dir_.Path() / "vulndb"; }

  testsupport::TempDir dir_{"scrutel-mirror"};
  const std::string debianCurl_ =
      entry("DEBIAN-CVE-2024-1000", {{"Debian:12", "curl", "ECOSYSTEM", "7.88.1-10+deb12u12"}});
  const std::string dsa_ =
      entry("DSA-9100-1", {{"Debian:12", "glib2.0", "ECOSYSTEM", "2.74.6-2+deb12u10"},
                           {"Debian:12", "curl", "ECOSYSTEM", "7.88.1-10+deb12u13"}});
  const std::string upstream_ = entry("QUO-UP-2000", {{"GIT", "openssl", "SEMVER", "3.0.20"}});
};

TEST_F(VulndbMirrorTest, KeepsTheEntriesOfThisBuildsComponents) {
  const std::string debian = dir_.PathOf("debian.zip");
  const std::string other = dir_.PathOf("other.zip");
  writeZip(debian, {{"DEBIAN-CVE-2024-1000.json", debianCurl_},
                    {"DEBIAN-CVE-2024-1001.json",  // a package this build does not use
                     entry("DEBIAN-CVE-2024-1001", {{"Debian:12", "bash", "ECOSYSTEM", "5.2-1"}})},
                    {"DSA-9100-1.json", dsa_}});
  writeZip(other, {{"QUO-UP-2000.json", upstream_},
                   {"OSV-2024-3000.json",  // no range the check can match
                    entry("OSV-2024-3000", {{"OSS-Fuzz", "openssl", "GIT", "abc123"}})},
                   {"README", "not an entry"}});

  auto summary = BuildMirror(Options({debian, other}));
  ASSERT_TRUE(summary.Ok()) << summary.Err().Message();
  EXPECT_EQ(summary->Entries, 3u);
  EXPECT_EQ(summary->Packages, 3u);

  nlohmann::json index;
  ASSERT_NO_THROW(index = nlohmann::json::parse(readFile(Out() / "index/modules.json")));
  EXPECT_EQ(index, nlohmann::json::parse(R"([
    {"path": "curl", "vulns": [{"id": "DEBIAN-CVE-2024-1000"}, {"id": "DSA-9100-1"}]},
    {"path": "glib2.0", "vulns": [{"id": "DSA-9100-1"}]},
    {"path": "openssl", "vulns": [{"id": "QUO-UP-2000"}]}
  ])"));
  EXPECT_THAT(
      entryFiles(Out() / "ID"),
      UnorderedElementsAre("DEBIAN-CVE-2024-1000.json", "DSA-9100-1.json", "QUO-UP-2000.json"));
  EXPECT_EQ(readFile(Out() / "ID/DSA-9100-1.json"), dsa_);  // as published

  // The check reads the result from the directory.
  HTTPSource source;
  source.BaseURL = "file://" + Out().string();
  source.CacheDir = dir_.PathOf("cache");
  auto findings = source.Lookup(
      base::Background(), {{"curl", "7.88.1-10+deb12u12", "Debian:12"}, {"openssl", "v3.0.19"}});
  ASSERT_TRUE(findings.Ok()) << findings.Err().Message();
  ASSERT_EQ(findings->size(), 2u);
  EXPECT_EQ((*findings)[0].ID, "DSA-9100-1");  // fixed in deb12u13
  EXPECT_EQ((*findings)[1].ID, "QUO-UP-2000");
}

TEST_F(VulndbMirrorTest, ARebuildKeepsUnchangedEntriesAndDropsStaleOnes) {
  const std::string first = dir_.PathOf("first.zip");
  writeZip(first, {{"a.json", debianCurl_}, {"b.json", upstream_}});
  ASSERT_TRUE(BuildMirror(Options({first})).Ok());
  const fs::path kept = Out() / "ID/QUO-UP-2000.json";
  const auto old = fs::last_write_time(kept) - std::chrono::hours(24);
  fs::last_write_time(kept, old);
  fs::last_write_time(Out() / "index/modules.json", old);

  const std::string second = dir_.PathOf("second.zip");
  writeZip(second, {{"b.json", upstream_}, {"c.json", dsa_}});
  auto summary = BuildMirror(Options({second}));
  ASSERT_TRUE(summary.Ok()) << summary.Err().Message();
  EXPECT_THAT(entryFiles(Out() / "ID"),
              UnorderedElementsAre("QUO-UP-2000.json", "DSA-9100-1.json"));
  EXPECT_EQ(fs::last_write_time(kept), old);                          // still "not modified"
  EXPECT_GT(fs::last_write_time(Out() / "index/modules.json"), old);  // dates the refresh
}

TEST_F(VulndbMirrorTest, RefusesWhatItCannotUse) {
  const std::string evil = dir_.PathOf("evil.zip");
  writeZip(evil, {{"x.json", entry("../escape", {{"Debian:12", "curl", "ECOSYSTEM", "1"}})}});
  const std::string broken = dir_.PathOf("broken.zip");
  writeZip(broken, {{"x.json", "{\"id\": 7}"}});
  const std::string notZip = dir_.PathOf("not.zip");
  std::ofstream(notZip) << "plain text";

  for (const auto& archive : {evil, broken, notZip, dir_.PathOf("missing.zip")}) {
    EXPECT_FALSE(BuildMirror(Options({archive})).Ok()) << archive;
  }
  EXPECT_FALSE(fs::exists(dir_.Path() / "escape.json"));
  EXPECT_FALSE(fs::exists(Out() / "index/modules.json"));  // nothing half-built
}

}  // namespace
}  // namespace scrutel
