/*
 * Runs base::WriteFileAtomically through a table of cases, each in a fresh temporary folder. A
 * case may plant files or links first; the write then runs under the case's umask, and the outcome
 * is judged by the error text, the target's content and mode, and the names left in the folder.
 * Scripted random numbers make temporary names predictable, such as .token.7.tmp, so a case can
 * occupy a name before the write picks it.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration order is unspecified, so sorting lets a case list its names in a fixed
  // order, with '.' ahead of letters.
  std::sort(names.begin(), names.end());
  return names;
}

// Draws the given numbers in turn, the last one from then on.
std::function<unsigned()> numbers(std::vector<unsigned> values) {
  // Drawing from {7, 8} gives 7, 8, 8 and so on. A single value repeats the same name at every
  // retry, which is how the case with every name taken runs out of attempts. The list must not be
  // empty, as size() - 1 would wrap around.
  return [values, next = size_t{0}]() mutable {
    const unsigned value = values[std::min(next, values.size() - 1)];
    ++next;
    return value;
  };
}

base::AtomicWriteOptions options(mode_t mode, const std::string& prefix,
                                 const std::vector<unsigned>& draws) {
  return base::AtomicWriteOptions{.mode = mode,
                                  .tempPrefix = prefix,
                                  .reasons = base::ReasonCase::kAsSystem,
                                  .contexts = {},
                                  .random = numbers(draws)};
}

TEST(WriteFileAtomically, ReplacesTheFileOrLeavesEverythingAsItWas) {
  struct Case {
    const char* name;
    std::string file;  // inside the case's folder
    base::AtomicWriteOptions options;
    mode_t umask;
    std::function<void(const fs::path& dir)> plant;
    std::string wantError;  // "<dir>" stands for the folder; empty: success
    std::vector<std::string> wantNames;
    std::function<void(const fs::path& dir)> check;
  } cases[] = {
      {"a link at the temporary name is not written through",
       "token",
       options(0600, ".", {7, 8}),
       077,
       [](const fs::path& dir) {
         // The first draw, 7, lands on this link. Opening through it would overwrite elsewhere, so
         // the write has to pass over the name and take 8.
         std::ofstream(dir / "elsewhere") << "precious";
         fs::create_symlink(dir / "elsewhere", dir / ".token.7.tmp");
       },
       "",
       {".token.7.tmp", "elsewhere", "token"},
       [](const fs::path& dir) {
         EXPECT_EQ(readFile(dir / "elsewhere"), "precious");
         EXPECT_TRUE(fs::is_symlink(dir / ".token.7.tmp"));
       }},
      {"a dangling link at the temporary name creates nothing",
       "token",
       options(0600, ".", {7, 8}),
       077,
       [](const fs::path& dir) { fs::create_symlink(dir / "created", dir / ".token.7.tmp"); },
       "",
       {".token.7.tmp", "token"},
       nullptr},
      {"0644 whatever the umask",
       "state.json",
       options(0644, "", {7}),
       077,
       [](const fs::path& dir) { std::ofstream(dir / "state.json") << "old"; },
       "",
       {"state.json"},
       nullptr},
      {"0600 even when the umask takes the owner's bits",
       "token",
       options(0600, ".", {7}),
       0277,
       nullptr,
       "",
       {"token"},
       nullptr},
      {"a missing folder fails with the path",
       "missing/state.json",
       base::AtomicWriteOptions{.mode = 0644,
                                .tempPrefix = "",
                                .reasons = base::ReasonCase::kLowerFirst,
                                .contexts = {.write = "write temp state file",
                                             .chmod = "",
                                             .close = "",
                                             .rename = "",
                                             .syncDirectory = ""},
                                .random = numbers({7})},
       077,
       nullptr,
       "write temp state file: open <dir>/missing/state.json.7.tmp: no such file or directory",
       {},
       nullptr},
      {"every temporary name taken",
       "token",
       options(0600, ".", {7}),
       077,
       [](const fs::path& dir) { std::ofstream(dir / ".token.7.tmp") << "mine"; },
       "open <dir>/.token.*.tmp: File exists",
       {".token.7.tmp"},
       [](const fs::path& dir) { EXPECT_EQ(readFile(dir / ".token.7.tmp"), "mine"); }},
      {"a failed rename removes the temporary file",
       "state.json",
       base::AtomicWriteOptions{.mode = 0644,
                                .tempPrefix = "",
                                .reasons = base::ReasonCase::kAsSystem,
                                .contexts = {.write = "",
                                             .chmod = "",
                                             .close = "",
                                             .rename = "rename state file",
                                             .syncDirectory = ""},
                                .random = numbers({7})},
       077,
       [](const fs::path& dir) {
         // rename can't put a regular file over a directory, so the failure comes after the
         // temporary file exists. The names left afterwards must show that file removed and the
         // directory kept.
         fs::create_directory(dir / "state.json");
         std::ofstream(dir / "state.json" / "keep") << "x";
       },
       "rename state file: rename <dir>/state.json.7.tmp <dir>/state.json: Is a directory",
       {"state.json"},
       nullptr},
  };
  for (const auto& c : cases) {
    const testsupport::TempDir dir("quorbit-atomic-file");
    if (c.plant) c.plant(dir.Path());

    // The umask belongs to the whole process, so it is set after planting and put back straight
    // after the write. Under 077 a plain create with 0644 yields 0600, and under 0277 one with
    // 0600 yields 0400, so the wanted mode can't come from the create alone.
    const mode_t previous = ::umask(c.umask);
    const base::Error err = base::WriteFileAtomically(dir.PathOf(c.file), "new", c.options);
    ::umask(previous);

    if (c.wantError.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      const fs::path file = dir.Path() / c.file;
      EXPECT_EQ(readFile(file), "new") << c.name;
      // lstat doesn't follow links, so a target that ended up as a symlink fails the regular file
      // check.
      struct stat info {};
      ASSERT_EQ(::lstat(file.c_str(), &info), 0) << c.name;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
      EXPECT_EQ(info.st_mode & 07777, c.options.mode) << c.name;
    } else {
      std::string want = c.wantError;
      // Loops because the rename message names the folder twice; 5 is the length of "<dir>".
      for (auto at = want.find("<dir>"); at != std::string::npos; at = want.find("<dir>")) {
        want.replace(at, 5, dir.Path().string());
      }
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), want) << c.name;
    }
    // Checked after failures as well as successes, so a leftover temporary file shows up as an
    // extra name.
    EXPECT_EQ(namesIn(dir.Path()), c.wantNames) << c.name;
    if (c.check) c.check(dir.Path());
  }
}

}  // namespace
