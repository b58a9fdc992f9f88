/*
 * Gives the recorded build version, or "dev" when it is empty or "(devel)".
 */
#include "app/version.h"

#include "base/build_record.h"

namespace app {

std::string Version() {
  const std::string& recorded = base::BuildVersion();
  if (recorded.empty() || recorded == "(devel)") return "dev";
  return recorded;
}

}  // namespace app
