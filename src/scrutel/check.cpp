#include "scrutel/check.h"

#include <chrono>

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
  auto findings = opts.Source->Lookup(lookupCtx, report.Modules);
  release();
  if (!findings) return base::Wrap("scrutel: lookup vulnerabilities", findings.Err());
  report.CheckedAt = base::Time::Now();
  report.Findings = std::move(findings).Value();
  for (const auto& finding : report.Findings) {
    if (IsCritical(finding, opts.CriticalThreshold)) ++report.Critical;
  }
  LogReport(opts.Logger, opts.CriticalThreshold, report);
  ApplyCriticalPolicy(opts, report);
  return report;
}

}  // namespace scrutel
