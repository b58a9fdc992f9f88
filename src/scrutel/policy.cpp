/*
 * Turns a finished report into log lines and, if it counts critical findings, into the end of the
 * process. LogReport writes failed lookups, a summary and the findings; ApplyCriticalPolicy goes
 * by the count and the configured action. Log first: the policy may not return.
 */
#include <cstdio>
#include <cstdlib>

#include "base/quote.h"
#include "scrutel/check.h"

namespace scrutel {

void LogReport(const std::shared_ptr<scrutel::Logger>& logger, double threshold,
               const Report& report) {
  if (!logger) return;
  for (const auto& failed : report.failed) {
    logger->Printf("scrutel: lookup of vulnerability {} failed: {}", failed.id, failed.err);
  }
  logger->Printf("scrutel: checked modules={} findings={} critical={}", report.modules.size(),
                 report.findings.size(), report.critical);
  for (const auto& f : report.findings) {
    // The word is judged here against threshold, while the critical count above is taken from the
    // report as it stands.
    logger->Printf("scrutel: {} vulnerability id={} module={} version={} severity={} summary={}",
                   IsCritical(f, threshold) ? "critical" : "warning", f.id, f.module, f.version,
                   f.severity, base::Quote(f.summary));
  }
  if (!report.failed.empty()) {
    logger->Printf(
        "scrutel: check incomplete: {} vulnerability entries could not be read, their findings "
        "are missing",
        report.failed.size());
  }
}

void ApplyCriticalPolicy(const Options& opts, const Report& report) {
  if (report.critical <= 0 || opts.criticalAction == kCriticalActionLog) return;
  // A supplied function may return, and then so does this one; callers cannot take the process for
  // ended.
  if (opts.exitFunc) {
    opts.exitFunc(1);
    return;
  }
  // Ends the process from whichever task runs the check, skipping the rest
  // of the program's clean-up; log lines already went out with write(2).
  std::fflush(nullptr);
  // _Exit need not flush stdio buffers, so the fflush has to come before it.
  std::_Exit(1);
}

}  // namespace scrutel
