/*
 * Gives the recorded build version, with "dev" standing in for an empty or "(devel)" record.
 */
#include "cli/version.h"

#include "base/build_record.h"

namespace cli {

std::string Version() {
  const std::string& recorded = base::BuildVersion();
  if (recorded.empty() || recorded == "(devel)") return "dev";
  return recorded;
}

}  // namespace cli
