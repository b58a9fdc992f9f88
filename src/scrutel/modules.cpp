#include "scrutel/modules.h"

namespace scrutel {

std::vector<Module> ModulesFromRecord(const Module& main,
                                      const std::vector<base::BuildComponent>& components) {
  std::vector<Module> modules;
  if (!main.Path.empty()) modules.push_back(main);
  for (const auto& component : components) {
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
  return ModulesFromRecord(Module{std::string(kMainModulePath), version}, base::BuildComponents());
}

}  // namespace scrutel
