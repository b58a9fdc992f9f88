#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A directory of its own under the system's temporary directory (mode 0700),
// removed with everything in it when the object goes. It is made by the
// constructor, so a fixture member is ready before SetUp; when it cannot be
// made the constructor throws, which fails the test that needed it.
class TempDir {
 public:
  // `prefix` starts the directory's name, so a leftover shows which test made it.
  explicit TempDir(const std::string& prefix = "quorbit-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path of `name` inside the directory, which need not exist yet.
  std::string PathOf(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
