#include "scrutel/components.h"

#include <cstdlib>
#include <memory>
#include <set>

#include "base/unique_handle.h"

namespace scrutel {

namespace {

// The path as the dynamic linker gave it and with every link resolved:
// dpkg may list either.
std::vector<std::string> namesOf(const std::string& path) {
  std::vector<std::string> names = {path};
  const base::UniqueHandle<char, std::free> real(::realpath(path.c_str(), nullptr));
  if (real && path != real.get()) names.emplace_back(real.get());
  return names;
}

}  // namespace

Components InspectComponents(const std::vector<base::BuildComponent>& record,
                             const DpkgDatabase& dpkg, LibraryOpening opening) {
  Components out;
  std::vector<std::string> files;  // every name of every loaded library
  std::vector<size_t> fileOwner;   // the component of each name
  for (const auto& recorded : record) {
    if (recorded.path.empty()) continue;
    Component c{.name = recorded.path, .builtVersion = recorded.version};
    if (auto loaded = ProbeLoadedLibrary(recorded.path, recorded.library, opening)) {
      c.loadedVersion = loaded->version;
      c.libraryPath = loaded->path;
      if (!c.libraryPath.empty()) {
        for (auto& name : namesOf(c.libraryPath)) {
          files.push_back(std::move(name));
          fileOwner.push_back(out.list.size());
        }
      }
    }
    out.list.push_back(std::move(c));
  }

  out.ecosystem = dpkg.Ecosystem();
  if (out.ecosystem.empty() || files.empty()) return out;
  auto owners = dpkg.PackagesOwning(files);
  if (!owners) {
    out.dpkgErr = owners.Err();
    return out;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    auto& debian = out.list[fileOwner[i]].debian;
    if (!debian && (*owners)[i]) debian = (*owners)[i];
  }
  return out;
}

std::string CheckedVersion(const Component& component) {
  return component.loadedVersion.empty() ? component.builtVersion : "v" + component.loadedVersion;
}

std::vector<Module> DebianModules(const Components& components) {
  std::vector<Module> modules;
  if (components.ecosystem.empty()) return modules;
  std::set<std::string> sources;
  for (const auto& c : components.list) {
    if (!c.debian || !sources.insert(c.debian->source).second) continue;
    modules.push_back(Module{c.debian->source, c.debian->sourceVersion, components.ecosystem});
  }
  return modules;
}

}  // namespace scrutel
