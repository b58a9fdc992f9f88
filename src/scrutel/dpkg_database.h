#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace scrutel {

// An installed Debian binary package and the source package it was built from.
struct DebianPackage {
  std::string package;  // the binary package, without architecture
  std::string architecture;
  std::string version;
  std::string source;
  std::string sourceVersion;

  bool operator==(const DebianPackage&) const = default;
};

// Reads dpkg's database files under a root directory ("/" on the running
// system): info/*.list for which package ships a file, status for its
// version and source. Nothing is run.
class DpkgDatabase {
 public:
  explicit DpkgDatabase(std::string root = "/");

  // The OSV ecosystem of the system's release, "Debian:<VERSION_ID>" from
  // etc/os-release; empty when the system is not Debian or names no release.
  std::string Ecosystem() const;

  // For each file, the installed package that ships it, or nothing. A file
  // is also found under its other name across the merged /usr (/lib and
  // /usr/lib). An error only when the database cannot be read at all.
  base::Result<std::vector<std::optional<DebianPackage>>> PackagesOwning(
      const std::vector<std::string>& files) const;

 private:
  std::string path(const std::string& relative) const;

  std::string root_;
};

// The names under which dpkg may list `file`: itself, and its twin across
// the merged /usr ("/lib/x" and "/usr/lib/x").
std::vector<std::string> MergedUsrNames(const std::string& file);

}  // namespace scrutel
