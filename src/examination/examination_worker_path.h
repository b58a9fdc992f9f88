#pragma once

#include <string>

#include "base/result.h"
#include "examination/examiner.h"

namespace examination {

// The examination worker's executable: beside this one (a build tree, or a
// copy installed by hand) or in the package's library directory
// (/usr/bin/quorbit → /usr/lib/quorbit/quorbit-examine).
base::Result<std::string> ExaminationWorkerPath();

// Examiners that each run a worker process found by ExaminationWorkerPath.
// The worker starts as soon as the examiner is made, so that its start
// overlaps the caller's next steps.
ExaminerFactory WorkerExaminers();

}  // namespace examination
