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

// The program's version recorded at build time in semantic-version form
// ("v0.1.0", "v0.1.0-0.<commit time>-<commit>"), as the self-check names it.
const std::string& BuildVersion();

// The same version as people see it: --version, the man page and the Debian
// package ("0.1.0", "0.1.0~0.<commit time>.<commit>").
const std::string& ProgramVersion();

// The libraries the executable links, as recorded at configure time.
const std::vector<BuildComponent>& BuildComponents();

}  // namespace base
