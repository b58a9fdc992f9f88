/*
 * Packs made-up OSV entries into zip archives, lets BuildMirror turn them into a directory, and
 * checks what that holds: one file per kept entry under ID/, the package list in
 * index/modules.json and the kept ecosystems in index/db.json. The fixture gives each test its own
 * temporary directory and the same wanted names. Two tests backdate file times before building
 * again, which tells a rewritten file from one left alone. Two others query the result through
 * HTTPSource, so writer and reader are checked against each other.
 */
#include "scrutel/vulndb_mirror.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture_server.h"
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

// Appends one element to "affected" per item, with a single range from "0" up to the fixed
// version. Without items the key is absent, since only the loop creates it.
std::string entry(const std::string& id, const std::vector<Affects>& affected) {
  nlohmann::json doc = {{"schema_version", "1.6.0"},
                        {"id", id},
                        {"modified", "2024-05-01T00:00:00Z"},
                        {"summary", "entry " + id}};
  for (const auto& a : affected) {
    // The first push_back turns the null value into an array. Brace depth matters: nlohmann reads
    // a list of string-and-value pairs as an object and other lists as an array, so the extra
    // level makes "ranges" and "events" arrays.
    doc["affected"].push_back(
        {{"package", {{"ecosystem", a.ecosystem}, {"name", a.name}}},
         {"ranges",
          {{{"type", a.type}, {"events", {{{"introduced", "0"}}, {{"fixed", a.fixed}}}}}}}});
  }
  return doc.dump(2);
}

// Returns void because the ASSERT macros need it. A failed one leaves only this function; the
// calling test goes on to its own checks.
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
  // Closing writes the central directory that completes the zip. The empty.zip case relies on this
  // to get an archive without members.
  archive_write_close(a);
  archive_write_free(a);
}

// A missing or empty file gives "" without an error, so a caller that parses the result fails
// there instead.
std::string readFile(const fs::path& path) {
  std::ostringstream out;
  out << std::ifstream(path).rdbuf();
  return out.str();
}

// The iteration order is unspecified, so callers expecting several names must compare without
// order. Everything in the directory is listed, so an exact match also shows that no temporary
// file was left.
std::vector<std::string> entryFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class VulndbMirrorTest : public ::testing::Test {
 protected:
  // These are three different packages, but curl is wanted both as an upstream name and as a
  // Debian source, which is why the errors checked below speak of 4 names.
  MirrorOptions Options(std::vector<std::string> archives) const {
    return MirrorOptions{.archives = std::move(archives),
                         .upstreamNames = {"openssl", "curl"},
                         .debianSources = {"curl", "glib2.0"},
                         .outputDir = Out().string()};
  }
  fs::path Out() const { return dir_.Path() / "vulndb"; }

  testsupport::TempDir dir_{"scrutel-mirror"};
  const std::string debianCurl_ =
      entry("DEBIAN-CVE-2024-1000", {{"Debian:12", "curl", "ECOSYSTEM", "7.88.1-10+deb12u12"}});
  // Affects two packages, so it makes one file under ID/ but appears twice in the index. Its curl
  // fix, deb12u13, is later than the deb12u12 looked up below.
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
  // Three of the six members are kept: bash is not wanted, OSV-2024-3000 names openssl but has
  // only a GIT range, and README is no entry. The packages are curl, glib2.0 and openssl;
  // DSA-9100-1 counts as one entry though it is listed under two.
  EXPECT_EQ(summary->entries, 3u);
  EXPECT_EQ(summary->packages, 3u);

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
  source.baseURL = "file://" + Out().string();
  source.cacheDir = dir_.PathOf("cache");
  // This curl is already at the fixed version of DEBIAN-CVE-2024-1000, so only the DSA entry
  // applies. For openssl the leading "v" must not matter: 3.0.19 is below the fix 3.0.20.
  auto findings = source.Lookup(
      base::Background(), {{"curl", "7.88.1-10+deb12u12", "Debian:12"}, {"openssl", "v3.0.19"}});
  ASSERT_TRUE(findings.Ok()) << findings.Err().Message();
  ASSERT_EQ(findings->size(), 2u);
  EXPECT_EQ((*findings)[0].id, "DSA-9100-1");  // fixed in deb12u13
  EXPECT_EQ((*findings)[1].id, "QUO-UP-2000");
}

TEST_F(VulndbMirrorTest, ARebuildKeepsUnchangedEntriesAndDropsStaleOnes) {
  const std::string first = dir_.PathOf("first.zip");
  writeZip(first, {{"a.json", debianCurl_}, {"b.json", upstream_}});
  ASSERT_TRUE(BuildMirror(Options({first})).Ok());
  const fs::path kept = Out() / "ID/QUO-UP-2000.json";
  // A whole day back, so a rewrite shows even where file times are coarse, and an untouched file
  // can be compared for equality.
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
  const std::string broken = dir_.PathOf("broken.zip");
  writeZip(broken, {{"x.json", "{\"id\": 7}"}});
  const std::string notZip = dir_.PathOf("not.zip");
  // The unnamed stream is closed at the end of the statement, so the text is in the file before
  // BuildMirror opens it.
  std::ofstream(notZip) << "plain text";

  for (const auto& archive : {broken, notZip, dir_.PathOf("missing.zip")}) {
    EXPECT_FALSE(BuildMirror(Options({archive})).Ok()) << archive;
  }
  EXPECT_FALSE(fs::exists(Out() / "index/modules.json"));  // nothing half-built

  // An identifier that looks like a path stays one name inside ID/.
  const std::string evil = dir_.PathOf("evil.zip");
  writeZip(evil, {{"x.json", entry("../escape", {{"Debian:12", "curl", "ECOSYSTEM", "1"}})}});
  ASSERT_TRUE(BuildMirror(Options({evil})).Ok());
  EXPECT_FALSE(fs::exists(dir_.Path() / "escape.json"));
  // The leading dot becomes %2E and the slash %2F. The second dot can stay, because the name then
  // neither is ".." nor contains a separator.
  EXPECT_THAT(entryFiles(Out() / "ID"), ElementsAre("%2E.%2Fescape.json"));
}

// One entry that cannot be used, even for a package this build does not
// use, costs that entry only: a note names it and says why.
TEST_F(VulndbMirrorTest, AnEntryThatCannotBeUsedIsSkippedWithANote) {
  nlohmann::json aliasAsText = nlohmann::json::parse(
      entry("DEBIAN-CVE-2024-1001", {{"Debian:12", "bash", "ECOSYSTEM", "5.2-1"}}));
  // OSV has a list here. The entry is for bash, which would be left out anyway, yet it must be
  // counted and noted as skipped.
  aliasAsText["aliases"] = "CVE-1";
  // Longer than the 255 bytes that common file systems allow for one name; the note quotes only
  // the first 40 characters.
  const std::string longID(300, 'X');
  struct Case {
    std::string member;
    std::string text;
    std::string why;  // in the note, after the member's name
  };
  const std::vector<Case> cases = {
      {"alias.json", aliasAsText.dump(), "aliases"},
      {"invalid.json", "{\"id\": \"DEBIAN-CVE-2024-1002\",", "parse error"},
      {"long.json", entry(longID, {{"Debian:12", "curl", "ECOSYSTEM", "1"}}),
       "identifier \"" + longID.substr(0, 40) + "\"…: too long for a file name (300 characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string archive = dir_.PathOf(c.member + ".zip");
    // The good entry is needed: with nothing to keep, the build would be refused instead of
    // succeeding with a note.
    writeZip(archive, {{c.member, c.text}, {"good.json", debianCurl_}});
    std::vector<std::string> notes;
    auto options = Options({archive});
    options.note = [&](std::string_view line) { notes.emplace_back(line); };
    auto summary = BuildMirror(options);
    ASSERT_TRUE(summary.Ok()) << summary.Err().Message();
    EXPECT_EQ(summary->entries, 1u);
    EXPECT_EQ(summary->skipped, 1u);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_THAT(notes[0], ::testing::StartsWith(archive + ": skipped " + c.member + ": "));
    EXPECT_THAT(notes[0], ::testing::HasSubstr(c.why));
    EXPECT_THAT(entryFiles(Out() / "ID"), ElementsAre("DEBIAN-CVE-2024-1000.json"));
  }
}

// An archive that gives nothing to keep is a failed download or the wrong
// file: the database built before stays as it was.
TEST_F(VulndbMirrorTest, AnArchiveThatGivesNothingLeavesTheDatabaseAlone) {
  const std::string good = dir_.PathOf("good.zip");
  writeZip(good, {{"a.json", debianCurl_}, {"b.json", upstream_}});
  ASSERT_TRUE(BuildMirror(Options({good})).Ok());
  // Moved back by an hour, so that writing the same index again would show in its time though not
  // in its text.
  const auto stamp = fs::last_write_time(Out() / "index/modules.json") - std::chrono::hours(1);
  fs::last_write_time(Out() / "index/modules.json", stamp);
  const std::string index = readFile(Out() / "index/modules.json");

  struct Case {
    const char* name;
    Files files;
    const char* error;
  };
  // Two errors are told apart: README does not count as an entry at all, while x.json does even
  // when it cannot be decoded or is for an unwanted package, so there the complaint is about the
  // names.
  const std::vector<Case> cases = {
      {"empty.zip", {}, "the archive holds no OSV entry"},
      {"readme.zip", {{"README", "no entries here"}}, "the archive holds no OSV entry"},
      {"undecodable.zip", {{"x.json", "[1"}}, "no entry in the archives for any of the 4 names"},
      {"other.zip",
       {{"x.json", entry("DEBIAN-CVE-2024-1001", {{"Debian:12", "bash", "ECOSYSTEM", "5.2-1"}})}},
       "no entry in the archives for any of the 4 names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = dir_.PathOf(c.name);
    writeZip(archive, c.files);
    auto summary = BuildMirror(Options({archive}));
    ASSERT_FALSE(summary.Ok());
    EXPECT_THAT(summary.Err().Message(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(readFile(Out() / "index/modules.json"), index);
    EXPECT_EQ(fs::last_write_time(Out() / "index/modules.json"), stamp);
    EXPECT_THAT(entryFiles(Out() / "ID"),
                UnorderedElementsAre("DEBIAN-CVE-2024-1000.json", "QUO-UP-2000.json"));
  }
}

// The Debian entries of another release can never match this host's
// packages: such an archive is refused unless that release is asked for.
TEST_F(VulndbMirrorTest, DebianEntriesAreKeptForOneRelease) {
  const std::string bullseye = dir_.PathOf("Debian-11.zip");
  writeZip(bullseye,
           {{"a.json", entry("DEBIAN-CVE-2024-1100", {{"Debian:11", "curl", "ECOSYSTEM", "1"}})}});
  const std::string both = dir_.PathOf("Debian.zip");
  writeZip(both,
           {{"a.json", entry("DEBIAN-CVE-2024-1100", {{"Debian:11", "curl", "ECOSYSTEM", "1"}})},
            {"b.json", debianCurl_}});
  struct Case {
    std::string archive;
    std::string release;
    std::vector<std::string> ids;  // none: refused
    std::string ecosystems;
  };
  // An archive with only the wrong release is refused, but one with both is not: entries of the
  // other release are left out, and db.json lists just the ecosystems kept.
  const std::vector<Case> cases = {
      {bullseye, "Debian:12", {}, ""},
      {bullseye, "Debian:11", {"DEBIAN-CVE-2024-1100.json"}, R"(["Debian:11"])"},
      {bullseye, "", {"DEBIAN-CVE-2024-1100.json"}, R"(["Debian:11"])"},
      {both, "Debian:12", {"DEBIAN-CVE-2024-1000.json"}, R"(["Debian:12"])"},
      {both,
       "",
       {"DEBIAN-CVE-2024-1000.json", "DEBIAN-CVE-2024-1100.json"},
       R"(["Debian:11", "Debian:12"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive + " for \"" + c.release + "\"");
    // Each case starts from nothing; output of an earlier one would break the check that a refusal
    // creates no directory.
    fs::remove_all(Out());
    auto options = Options({c.archive});
    options.debianRelease = c.release;
    auto summary = BuildMirror(options);
    if (c.ids.empty()) {
      ASSERT_FALSE(summary.Ok());
      EXPECT_EQ(summary.Err().Message(),
                "read " + c.archive +
                    ": its Debian entries are for Debian:11, not for Debian:12; choose the "
                    "release with --release or --any-release");
      EXPECT_FALSE(fs::exists(Out()));
      continue;
    }
    ASSERT_TRUE(summary.Ok()) << summary.Err().Message();
    EXPECT_THAT(entryFiles(Out() / "ID"), ::testing::UnorderedElementsAreArray(c.ids));
    EXPECT_EQ(nlohmann::json::parse(readFile(Out() / "index/db.json")),
              nlohmann::json::parse(R"({"ecosystems": )" + c.ecosystems + "}"));
  }
}

// An identifier with "%41" in it is written, served and read under one name:
// the lookups neither decode it to "A" nor lose the entry beside it.
TEST_F(VulndbMirrorTest, AnIdentifierWithPercentIsFoundOverFileAndHTTP) {
  const std::string archive = dir_.PathOf("pct.zip");
  // The percent sign is itself escaped as %25, so "%41" becomes "%2541" in the file name. Decoding
  // that once gives back "%41"; decoding twice would give "A".
  writeZip(archive,
           {{"pct.json", entry("TEST-PCT-%41", {{"Debian:12", "curl", "ECOSYSTEM", "7.88.1-11"}})},
            {"dsa.json", dsa_}});
  ASSERT_TRUE(BuildMirror(Options({archive})).Ok());
  EXPECT_THAT(entryFiles(Out() / "ID"),
              UnorderedElementsAre("TEST-PCT-%2541.json", "DSA-9100-1.json"));

  testing::FixtureServer server;
  for (const auto& file : fs::recursive_directory_iterator(Out())) {
    if (!file.is_regular_file()) continue;
    server.Set("/" + fs::relative(file.path(), Out()).string(),
               {.status = 200, .body = readFile(file.path()), .lastModified = "", .stall = false});
  }
  for (const std::string& base : {"file://" + Out().string(), server.URL()}) {
    SCOPED_TRACE(base);
    HTTPSource source;
    source.baseURL = base;
    // The cache directory is named after the length of the address, so the two addresses must
    // differ in length for the rounds to have separate caches.
    source.cacheDir = dir_.PathOf("cache-" + std::to_string(base.size()));
    // The installed revision 10+deb12u12 is below both 10+deb12u13 and 11, so both entries apply.
    auto looked =
        source.LookupEach(base::Background(), {{"curl", "7.88.1-10+deb12u12", "Debian:12"}});
    ASSERT_TRUE(looked.Ok()) << looked.Err().Message();
    EXPECT_THAT(looked->failed, ::testing::IsEmpty());
    std::vector<std::string> ids;
    for (const auto& f : looked->findings) ids.push_back(f.id);
    EXPECT_THAT(ids, ElementsAre("DSA-9100-1", "TEST-PCT-%41"));
  }
}

// A link planted at the name of a temporary file is not written through:
// the file is made anew under another name.
TEST_F(VulndbMirrorTest, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  const std::string archive = dir_.PathOf("a.zip");
  writeZip(archive, {{"a.json", debianCurl_}});
  fs::create_directories(Out() / "ID");
  fs::create_directories(Out() / "index");
  // Never created here: the links dangle, and a write through one of them would make this file
  // appear.
  const fs::path target = dir_.Path() / "target";
  for (const char* planted :
       {"ID/DEBIAN-CVE-2024-1000.json.7.tmp", "index/modules.json.7.tmp", "index/db.json.7.tmp"}) {
    fs::create_symlink(target, Out() / planted);
  }
  auto options = Options({archive});
  // The numbers run 7, 102, 7, 104, 7, 106: for each of the three files the first meets a link and
  // the second is free. A file that drew a third number would shift the pattern for the next.
  unsigned calls = 0;
  // Every file is first tried under the planted name, then under a fresh one.
  options.tempNumbers = [&calls] { return ++calls % 2 == 1 ? 7u : 100 + calls; };
  auto summary = BuildMirror(options);
  ASSERT_TRUE(summary.Ok()) << summary.Err().Message();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(readFile(Out() / "ID/DEBIAN-CVE-2024-1000.json"), debianCurl_);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Out() / "index/modules.json")));
  // Exactly 0644, so other accounts can read the index; the mask keeps bits such as setuid out of
  // the comparison.
  EXPECT_EQ(fs::status(Out() / "index/modules.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

}  // namespace
}  // namespace scrutel
