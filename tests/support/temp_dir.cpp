#include "temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code err;
  std::filesystem::remove_all(path_, err);
  // A destructor cannot fail the test; the leftover is named for whoever cleans up.
  if (err) std::cerr << "removing " << path_.string() << ": " << err.message() << "\n";
}

}  // namespace testsupport
