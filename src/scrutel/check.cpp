#include "scrutel/check.h"

#include <chrono>
#include <ctime>

#include "scrutel/modules.h"
#include "scrutel/severity.h"
#include "scrutel/source_http.h"

namespace scrutel {

using namespace std::chrono_literals;

void NormalizeOptions(Options& opts) {
  if (!opts.source) {
    auto source = std::make_shared<HTTPSource>();
    source->logger = opts.logger;
    opts.source = std::move(source);
  } else if (auto* http = dynamic_cast<HTTPSource*>(opts.source.get()); http && !http->logger) {
    http->logger = opts.logger;
  }
  if (opts.sourceTimeout <= base::Clock::duration::zero()) opts.sourceTimeout = 5s;
  if (opts.criticalThreshold <= 0) opts.criticalThreshold = 9.0;
}

bool IsCritical(const Finding& finding, double threshold) {
  return FindingSeverityScore(finding) >= threshold;
}

base::Result<Report> CheckOnce(const base::Context& ctx, Options opts) {
  NormalizeOptions(opts);
  auto [lookupCtx, release] = base::WithTimeout(ctx, opts.sourceTimeout);
  Report report;
  report.modules = RuntimeModules();
  auto looked = opts.source->LookupEach(lookupCtx, report.modules);
  release();
  if (!looked) return base::Wrap("scrutel: lookup vulnerabilities", looked.Err());
  report.checkedAt = base::Time::Now();
  report.findings = std::move(looked->findings);
  report.failed = std::move(looked->failed);
  for (const auto& finding : report.findings) {
    if (IsCritical(finding, opts.criticalThreshold)) ++report.critical;
  }
  if (auto* http = dynamic_cast<HTTPSource*>(opts.source.get()); http && report.failed.empty()) {
    http->RecordCompleteCheck(static_cast<std::time_t>(report.checkedAt.Unix()));
  }
  LogReport(opts.logger, opts.criticalThreshold, report);
  ApplyCriticalPolicy(opts, report);
  return report;
}

}  // namespace scrutel
