/*
 * Locates the worker's executable relative to the running one and wraps it in a factory, which
 * looks it up again for each examiner it makes.
 */
#include "examination/examination_worker_path.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "examination/examination_worker.h"

namespace examination {

base::Result<std::string> ExaminationWorkerPath() {
  namespace fs = std::filesystem;
  std::error_code err;
  // The link names the real binary, so neither the working directory nor a symlink used to start
  // it matters.
  const fs::path self = fs::read_symlink("/proc/self/exe", err);
  if (err) return base::Errorf("find own executable: {}", err.message());
  const fs::path candidates[] = {
      self.parent_path() / "quorbit-examine",
      self.parent_path().parent_path() / "lib" / "quorbit" / "quorbit-examine",
  };
  // The first executable match wins, so a neighbouring worker goes before the packaged one.
  for (const fs::path& candidate : candidates) {
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return base::Errorf("examination worker not found: no executable {} or {}",
                      candidates[0].string(), candidates[1].string());
}

ExaminerFactory WorkerExaminers() {
  return []() -> base::Result<std::unique_ptr<Examiner>> {
    auto path = ExaminationWorkerPath();
    if (!path) return path.Err();
    auto worker = std::make_unique<ExaminationWorker>(*path, WorkerLimits{});
    // A failed start is not returned here; the first Collect reports it.
    worker->Prepare();
    return std::unique_ptr<Examiner>(std::move(worker));
  };
}

}  // namespace examination
