#include "scrutel/check.h"

#include <chrono>
#include <ctime>

#include "scrutel/modules.h"
#include "scrutel/severity.h"
#include "scrutel/source_http.h"

namespace scrutel {

using namespace std::chrono_literals;

void NormalizeOptions(Options& opts) {
  if (!opts.Source) {
    auto source = std::make_shared<HTTPSource>();
    source->Logger = opts.Logger;
    opts.Source = std::move(source);
  } else if (auto* http = dynamic_cast<HTTPSource*>(opts.Source.get()); http && !http->Logger) {
    http->Logger = opts.Logger;
  }
  if (opts.SourceTimeout <= base::Clock::duration::zero()) opts.SourceTimeout = 5s;
  if (opts.CriticalThreshold <= 0) opts.CriticalThreshold = 9.0;
}

bool IsCritical(const Finding& finding, double threshold) {
  return FindingSeverityScore(finding) >= threshold;
}

base::Result<Report> CheckOnce(const base::Context& ctx, Options opts) {
  NormalizeOptions(opts);
  auto [lookupCtx, release] = base::WithTimeout(ctx, opts.SourceTimeout);
  Report report;
  report.Modules = RuntimeModules();
  auto looked = opts.Source->LookupEach(lookupCtx, report.Modules);
  release();
  if (!looked) return base::Wrap("scrutel: lookup vulnerabilities", looked.Err());
  report.CheckedAt = base::Time::Now();
  report.Findings = std::move(looked->Findings);
  report.Failed = std::move(looked->Failed);
  for (const auto& finding : report.Findings) {
    if (IsCritical(finding, opts.CriticalThreshold)) ++report.Critical;
  }
  if (auto* http = dynamic_cast<HTTPSource*>(opts.Source.get()); http && report.Failed.empty()) {
    http->RecordCompleteCheck(static_cast<std::time_t>(report.CheckedAt.Unix()));
  }
  LogReport(opts.Logger, opts.CriticalThreshold, report);
  ApplyCriticalPolicy(opts, report);
  return report;
}

}  // namespace scrutel
