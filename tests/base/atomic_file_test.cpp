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
  std::sort(names.begin(), names.end());
  return names;
}

// Draws the given numbers in turn, the last one from then on.
std::function<unsigned()> numbers(std::vector<unsigned> values) {
  return [values, next = size_t{0}]() mutable {
    const unsigned value = values[std::min(next, values.size() - 1)];
    ++next;
    return value;
  };
}

base::AtomicWriteOptions options(mode_t mode, const std::string& prefix,
                                 const std::vector<unsigned>& draws) {
  return base::AtomicWriteOptions{.Mode = mode,
                                  .TempPrefix = prefix,
                                  .Reasons = base::ReasonCase::kAsSystem,
                                  .Contexts = {},
                                  .Random = numbers(draws)};
}

TEST(WriteFileAtomically, ReplacesTheFileOrLeavesEverythingAsItWas) {
  struct Case {
    const char* Name;
    std::string File;  // inside the case's folder
    base::AtomicWriteOptions Options;
    mode_t Umask;
    std::function<void(const fs::path& dir)> Plant;
    std::string WantError;  // "<dir>" stands for the folder; empty: success
    std::vector<std::string> WantNames;
    std::function<void(const fs::path& dir)> Check;
  } cases[] = {
      {"a link at the temporary name is not written through",
       "token",
       options(0600, ".", {7, 8}),
       077,
       [](const fs::path& dir) {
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
       base::AtomicWriteOptions{.Mode = 0644,
                                .TempPrefix = "",
                                .Reasons = base::ReasonCase::kLowerFirst,
                                .Contexts = {.Write = "write temp state file",
                                             .Chmod = "",
                                             .Close = "",
                                             .Rename = "",
                                             .SyncDirectory = ""},
                                .Random = numbers({7})},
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
       base::AtomicWriteOptions{.Mode = 0644,
                                .TempPrefix = "",
                                .Reasons = base::ReasonCase::kAsSystem,
                                .Contexts = {.Write = "",
                                             .Chmod = "",
                                             .Close = "",
                                             .Rename = "rename state file",
                                             .SyncDirectory = ""},
                                .Random = numbers({7})},
       077,
       [](const fs::path& dir) {
         fs::create_directory(dir / "state.json");
         std::ofstream(dir / "state.json" / "keep") << "x";
       },
       "rename state file: rename <dir>/state.json.7.tmp <dir>/state.json: Is a directory",
       {"state.json"},
       nullptr},
  };
  for (const auto& c : cases) {
    const testsupport::TempDir dir("quorbit-atomic-file");
    if (c.Plant) c.Plant(dir.Path());

    const mode_t previous = ::umask(c.Umask);
    const base::Error err = base::WriteFileAtomically(dir.PathOf(c.File), "new", c.Options);
    ::umask(previous);

    if (c.WantError.empty()) {
      ASSERT_FALSE(err) << c.Name << ": " << err.Message();
      const fs::path file = dir.Path() / c.File;
      EXPECT_EQ(readFile(file), "new") << c.Name;
      struct stat info {};
      ASSERT_EQ(::lstat(file.c_str(), &info), 0) << c.Name;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << c.Name;
      EXPECT_EQ(info.st_mode & 07777, c.Options.Mode) << c.Name;
    } else {
      std::string want = c.WantError;
      for (auto at = want.find("<dir>"); at != std::string::npos; at = want.find("<dir>")) {
        want.replace(at, 5, dir.Path().string());
      }
      ASSERT_TRUE(err) << c.Name;
      EXPECT_EQ(err.Message(), want) << c.Name;
    }
    EXPECT_EQ(namesIn(dir.Path()), c.WantNames) << c.Name;
    if (c.Check) c.Check(dir.Path());
  }
}

}  // namespace
