/*
 * Maps shared library files to the installed Debian packages that own them, and checks this
 * against a small made-up root and then against the machine the tests run on. The fixture writes
 * os-release, a status file and per-package lists under a temporary directory, and a DpkgDatabase
 * built on that directory answers from them. The InspectComponents tests instead use the real
 * build record and the libraries of this very process. They share that process, so the test that
 * must load nothing is defined ahead of the one that opens libraries.
 */
#include "scrutel/dpkg_database.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/build_record.h"
#include "scrutel/components.h"
#include "temp_dir.h"

namespace scrutel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Optional;

// A status file in dpkg's format: a package whose source has another
// version (a binary-only rebuild), one without a Source field, one removed
// with its configuration kept, and one of a foreign architecture.
constexpr const char* kStatus = R"(Package: libssl3
Status: install ok installed
Priority: optional
Architecture: amd64
Multi-Arch: same
Source: openssl
Version: 3.0.19-1~deb12u2
Description: Secure Sockets Layer toolkit - shared libraries
 This package is part of the OpenSSL project's implementation.
 Source: not-a-field (1.0)

Package: libyaml-cpp0.7
Status: install ok installed
Architecture: amd64
Source: yaml-cpp (0.7.0+dfsg-8)
Version: 0.7.0+dfsg-8+b1

Package: zlib1g
Status: install ok installed
Architecture: amd64
Version: 1:1.2.13.dfsg-1

Package: libold1
Status: deinstall ok config-files
Architecture: amd64
Version: 1.0-1

Package: libfmt9
Status: install ok installed
Architecture: i386
Source: fmtlib
Version: 9.1.0+ds1-2
)";

// GoogleTest builds a new fixture object for each test and SetUp writes the files again, so a test
// may overwrite or delete them without disturbing the others.
class DpkgDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("etc/os-release",
          "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"
          "VERSION_ID=\"12\"\n");
    Write("var/lib/dpkg/status", kStatus);
    // This list name carries the architecture and the next one does not; both forms have to be
    // found. The directory lines are there because dpkg lists them too, and they must not get in
    // the way of the file's own line.
    Write("var/lib/dpkg/info/libssl3:amd64.list",
          "/.\n/usr\n/usr/lib\n/usr/lib/x86_64-linux-gnu/libssl.so.3\n");
    Write("var/lib/dpkg/info/libyaml-cpp0.7.list",
          "/usr/lib/x86_64-linux-gnu/libyaml-cpp.so.0.7.0\n");
    // Listed before the merged /usr, and read by the dynamic linker after it.
    Write("var/lib/dpkg/info/zlib1g:amd64.list", "/lib/x86_64-linux-gnu/libz.so.1.2.13\n");
    // The list is still there although the status entry says "deinstall ok config-files", so a
    // match in a list alone does not make a package installed.
    Write("var/lib/dpkg/info/libold1:amd64.list", "/usr/lib/x86_64-linux-gnu/libold.so.1\n");
    // The list is named for amd64, while the status file knows libfmt9 only as i386: name and
    // architecture must both agree before the package counts as the owner.
    Write("var/lib/dpkg/info/libfmt9:amd64.list", "/usr/lib/x86_64-linux-gnu/libfmt.so.9\n");
    // Names libssl's file outside a .list. If other files in the info directory were read as
    // lists, that path would gain a second claimant.
    Write("var/lib/dpkg/info/libfmt9:amd64.md5sums", "/usr/lib/x86_64-linux-gnu/libssl.so.3\n");
  }

  // Replaces a file that is already there, which OtherSystems relies on. The stream is a
  // temporary, so it is closed by the end of the statement and a database built next reads the
  // full text.
  void Write(const std::string& relative, const std::string& text) {
    const fs::path path = root_.Path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  testsupport::TempDir root_{"scrutel-dpkg"};
};

TEST_F(DpkgDatabaseTest, FindsTheInstalledPackageOfEachFile) {
  const DpkgDatabase db(root_.Path().string());
  EXPECT_EQ(db.Ecosystem(), "Debian:12");
  // The answer has one entry per path, in the order asked. A file without an owner gives an empty
  // entry and does not fail the whole call.
  auto owners = db.PackagesOwning({
      "/lib/x86_64-linux-gnu/libssl.so.3",  // the other name across /usr
      "/usr/lib/x86_64-linux-gnu/libyaml-cpp.so.0.7.0", "/usr/lib/x86_64-linux-gnu/libz.so.1.2.13",
      "/usr/lib/x86_64-linux-gnu/libold.so.1",   // removed: no package
      "/usr/lib/x86_64-linux-gnu/libfmt.so.9",   // only another architecture installed
      "/usr/lib/x86_64-linux-gnu/libnone.so.1",  // in no list
  });
  ASSERT_TRUE(owners.Ok()) << owners.Err().Message();
  // Three ways to the source version: "Source: openssl" has none, so the binary's 3.0.19-1~deb12u2
  // serves; "yaml-cpp (0.7.0+dfsg-8)" wins over the binary's +b1; zlib1g has no Source field and
  // stands for itself. The indented "Source: not-a-field" belongs to the description and must not
  // replace openssl.
  EXPECT_THAT(*owners, ElementsAre(Optional(DebianPackage{.package = "libssl3",
                                                          .architecture = "amd64",
                                                          .version = "3.0.19-1~deb12u2",
                                                          .source = "openssl",
                                                          .sourceVersion = "3.0.19-1~deb12u2"}),
                                   Optional(DebianPackage{.package = "libyaml-cpp0.7",
                                                          .architecture = "amd64",
                                                          .version = "0.7.0+dfsg-8+b1",
                                                          .source = "yaml-cpp",
                                                          .sourceVersion = "0.7.0+dfsg-8"}),
                                   Optional(DebianPackage{.package = "zlib1g",
                                                          .architecture = "amd64",
                                                          .version = "1:1.2.13.dfsg-1",
                                                          .source = "zlib1g",
                                                          .sourceVersion = "1:1.2.13.dfsg-1"}),
                                   std::nullopt, std::nullopt, std::nullopt));
}

// A release is named only for ID debian together with a VERSION_ID, quoted either way or not at
// all. ID_LIKE does not count, as Ubuntu's versions are not Debian's.
TEST_F(DpkgDatabaseTest, OtherSystems) {
  const struct {
    const char* osRelease;
    const char* ecosystem;
  } cases[] = {
      {"ID=debian\nVERSION_ID=12\n", "Debian:12"},
      {"ID='debian'\nVERSION_ID='11'\n", "Debian:11"},
      {"ID=debian\n", ""},  // testing and unstable name no release
      {"ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n", ""},
  };
  for (const auto& c : cases) {
    Write("etc/os-release", c.osRelease);
    // A new database for each case, so nothing read from the previous os-release can carry over.
    EXPECT_EQ(DpkgDatabase(root_.Path().string()).Ecosystem(), c.ecosystem) << c.osRelease;
  }
  fs::remove(root_.Path() / "etc/os-release");
  EXPECT_EQ(DpkgDatabase(root_.Path().string()).Ecosystem(), "");

  // Without dpkg's directory the question cannot be answered, and that is an error, unlike the
  // empty entry for a file no package owns.
  fs::remove_all(root_.Path() / "var/lib/dpkg");
  EXPECT_FALSE(DpkgDatabase(root_.Path().string()).PackagesOwning({"/usr/lib/libx.so"}).Ok());
}

// The name asked for comes first, then its counterpart if there is one. "/library/x" starts with
// the same letters as "/lib" but is another directory, so comparing the bare prefix would wrongly
// add a second name.
TEST(MergedUsrNames, BothSidesOfTheMerge) {
  EXPECT_THAT(
      MergedUsrNames("/lib/x86_64-linux-gnu/libz.so.1"),
      ElementsAre("/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"));
  EXPECT_THAT(MergedUsrNames("/usr/lib64/ld.so"), ElementsAre("/usr/lib64/ld.so", "/lib64/ld.so"));
  EXPECT_THAT(MergedUsrNames("/usr/share/x"), ElementsAre("/usr/share/x"));
  EXPECT_THAT(MergedUsrNames("/library/x"), ElementsAre("/library/x"));
}

// Before any test opens them (InspectComponents.ThisProcess): the service's view keeps the mail
// parsers out of its process: what this process has not loaded stays unloaded, and only its file is
// named.
TEST(InspectComponents, LoadedOnlyLoadsNothing) {
  // With RTLD_NOLOAD, dlopen gives a handle only for a library that is already in the process, so
  // the question itself loads nothing.
  const auto loaded = [](const char* soname) {
    return dlopen(soname, RTLD_LAZY | RTLD_NOLOAD) != nullptr;  // a handle kept: harmless here
  };
  // Taken before the inspection and for every component, even one without a library name, so that
  // before[i] and the build record share an index.
  std::vector<bool> before;
  for (const auto& c : base::BuildComponents()) before.push_back(loaded(c.library.c_str()));
  const Components components =
      InspectComponents(base::BuildComponents(), DpkgDatabase(), LibraryOpening::kLoadedOnly);
  for (size_t i = 0; i < components.list.size(); ++i) {
    const auto& recorded = base::BuildComponents()[i];
    if (recorded.library.empty()) continue;
    // Compared with the earlier state, not with "unloaded": a library the test program already
    // links is loaded before and after.
    EXPECT_EQ(loaded(recorded.library.c_str()), before[i]) << recorded.path;
    // A version comes from the loaded library, so one that is not loaded must leave it empty.
    if (!before[i]) {
      EXPECT_EQ(components.list[i].loadedVersion, "") << recorded.path;
    }
  }
}

// On this machine: only what holds wherever the tests run.
TEST(InspectComponents, ThisProcess) {
  const Components components =
      InspectComponents(base::BuildComponents(), DpkgDatabase(), LibraryOpening::kOpen);
  ASSERT_EQ(components.list.size(), base::BuildComponents().size());
  for (const auto& c : components.list) {
    // A library may be absent on this machine, so an empty version is accepted; one that reports a
    // version must also name its file.
    if (!c.loadedVersion.empty()) {
      EXPECT_FALSE(c.libraryPath.empty()) << c.name;
      // MatchesRegex has to match the whole text: "3.0.19" passes, while "v3.0.19" fails on its
      // first character.
      EXPECT_THAT(c.loadedVersion, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+.*")) << c.name;
    }
    if (c.name == "openssl" || c.name == "curl") {
      // The check itself links them: they are loaded and can say their version.
      EXPECT_FALSE(c.loadedVersion.empty()) << c.name;
      EXPECT_EQ(c.libraryPath.front(), '/') << c.name;
    }
    // A header-only library, so there is no shared object to name.
    if (c.name == "nlohmann-json") {
      EXPECT_TRUE(c.libraryPath.empty());
    }
    if (c.debian) {
      EXPECT_FALSE(c.debian->source.empty()) << c.name;
    }
  }
  EXPECT_FALSE(components.dpkgErr) << components.dpkgErr.Message();
}

}  // namespace
}  // namespace scrutel
