/*
 * Builds the list of components that the check looks up. The build record is inspected against the
 * loaded libraries and the dpkg database, the checked versions pass through ModulesFromRecord, and
 * the Debian packages are appended last.
 */
#include "scrutel/modules.h"

#include "scrutel/components.h"

namespace scrutel {

std::vector<Module> ModulesFromRecord(const Module& main,
                                      const std::vector<base::BuildComponent>& components) {
  std::vector<Module> modules;
  if (!main.path.empty()) modules.push_back(main);
  for (const auto& component : components) {
    // Drops a component that has no name to look up; one with an empty version stays in and is
    // passed over by HTTPSource::LookupEach.
    if (component.path.empty()) continue;
    modules.push_back(Module{component.path, component.version});
  }
  return modules;
}

std::vector<Module> RuntimeModules() {
  // A build without version-control information records "(devel)"; the
  // program then calls itself "dev", as its version line does.
  const std::string& recorded = base::BuildVersion();
  const std::string version = recorded.empty() || recorded == "(devel)" ? "dev" : recorded;
  // Inspected once: the library versions and the Debian packages below both derive from this
  // result.
  const Components components =
      InspectComponents(base::BuildComponents(), DpkgDatabase(), LibraryOpening::kLoadedOnly);
  std::vector<base::BuildComponent> asLoaded;
  for (const auto& c : components.list) asLoaded.push_back({c.name, CheckedVersion(c)});
  auto modules = ModulesFromRecord(Module{std::string(kMainModulePath), version}, asLoaded);
  for (auto& debian : DebianModules(components)) modules.push_back(std::move(debian));
  return modules;
}

}  // namespace scrutel
