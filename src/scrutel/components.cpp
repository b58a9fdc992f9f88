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
    Component c{.Name = recorded.path, .BuiltVersion = recorded.version};
    if (auto loaded = ProbeLoadedLibrary(recorded.path, recorded.library, opening)) {
      c.LoadedVersion = loaded->Version;
      c.LibraryPath = loaded->Path;
      if (!c.LibraryPath.empty()) {
        for (auto& name : namesOf(c.LibraryPath)) {
          files.push_back(std::move(name));
          fileOwner.push_back(out.List.size());
        }
      }
    }
    out.List.push_back(std::move(c));
  }

  out.Ecosystem = dpkg.Ecosystem();
  if (out.Ecosystem.empty() || files.empty()) return out;
  auto owners = dpkg.PackagesOwning(files);
  if (!owners) {
    out.DpkgErr = owners.Err();
    return out;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    auto& debian = out.List[fileOwner[i]].Debian;
    if (!debian && (*owners)[i]) debian = (*owners)[i];
  }
  return out;
}

std::string CheckedVersion(const Component& component) {
  return component.LoadedVersion.empty() ? component.BuiltVersion : "v" + component.LoadedVersion;
}

std::vector<Module> DebianModules(const Components& components) {
  std::vector<Module> modules;
  if (components.Ecosystem.empty()) return modules;
  std::set<std::string> sources;
  for (const auto& c : components.List) {
    if (!c.Debian || !sources.insert(c.Debian->Source).second) continue;
    modules.push_back(Module{c.Debian->Source, c.Debian->SourceVersion, components.Ecosystem});
  }
  return modules;
}

}  // namespace scrutel
