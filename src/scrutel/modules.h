#pragma once

#include <string_view>
#include <vector>

#include "base/build_record.h"
#include "scrutel/records.h"

namespace scrutel {

// The module path under which the program itself is looked up.
inline constexpr std::string_view kMainModulePath = "quorbit";

// The components the executable was built from: the program first, then
// each linked library in the build record's order at the version it reports
// as loaded (else the recorded one), then on Debian the source packages of
// the loaded libraries (DebianModules).
std::vector<Module> RuntimeModules();

// The list for a given record: the main component when its path is set, then
// every component with a path.
std::vector<Module> ModulesFromRecord(const Module& main,
                                      const std::vector<base::BuildComponent>& components);

}  // namespace scrutel
