#pragma once

#include <string>

#include "base/result.h"

namespace app {

// The examination worker's executable: beside this one (a build tree, or a
// copy installed by hand) or in the package's library directory
// (/usr/bin/quorbit → /usr/lib/quorbit/quorbit-examine).
base::Result<std::string> ExaminationWorkerPath();

}  // namespace app
