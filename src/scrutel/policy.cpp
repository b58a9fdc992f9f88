#include <cstdio>
#include <cstdlib>

#include "base/quote.h"
#include "scrutel/check.h"

namespace scrutel {

void LogReport(const std::shared_ptr<scrutel::Logger>& logger, double threshold,
               const Report& report) {
  if (!logger) return;
  for (const auto& failed : report.Failed) {
    logger->Printf("scrutel: lookup of vulnerability {} failed: {}", failed.ID, failed.Err);
  }
  logger->Printf("scrutel: checked modules={} findings={} critical={}", report.Modules.size(),
                 report.Findings.size(), report.Critical);
  for (const auto& f : report.Findings) {
    logger->Printf("scrutel: {} vulnerability id={} module={} version={} severity={} summary={}",
                   IsCritical(f, threshold) ? "critical" : "warning", f.ID, f.Module, f.Version,
                   f.Severity, base::Quote(f.Summary));
  }
  if (!report.Failed.empty()) {
    logger->Printf(
        "scrutel: check incomplete: {} vulnerability entries could not be read, their findings "
        "are missing",
        report.Failed.size());
  }
}

void ApplyCriticalPolicy(const Options& opts, const Report& report) {
  if (report.Critical <= 0 || opts.CriticalAction == CriticalActionLog) return;
  if (opts.ExitFunc) {
    opts.ExitFunc(1);
    return;
  }
  // Ends the process from whichever task runs the check, skipping the rest
  // of the program's clean-up; log lines already went out with write(2).
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace scrutel
