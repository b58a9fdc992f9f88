#pragma once

#include <string>
#include <vector>

namespace base {

// One component the executable was built from: its upstream name and version.
struct BuildComponent {
  std::string path;
  std::string version;
  // The soname of its shared library; empty for a header-only component.
  std::string library{};
  // The Debian source package that ships it.
  std::string debianSource{};
};

// The version recorded for the program at build time, or "(devel)" when the
// build had no version-control information.
const std::string& BuildVersion();

// The libraries the executable links, as recorded at configure time.
const std::vector<BuildComponent>& BuildComponents();

}  // namespace base
