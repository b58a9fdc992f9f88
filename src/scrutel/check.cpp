#include "scrutel/check.h"

#include <chrono>

#include "scrutel/modules.h"
#include "scrutel/severity.h"
#include "scrutel/source_http.h"

namespace scrutel {

using namespace std::chrono_literals;

void normalizeOptions(Options& opts) {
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

bool isCritical(const Finding& finding, double threshold) {
  return findingSeverityScore(finding) >= threshold;
}

base::Result<Report> CheckOnce(const base::Context& ctx, Options opts) {
  normalizeOptions(opts);
  auto [lookupCtx, release] = base::WithTimeout(ctx, opts.SourceTimeout);
  Report report;
  report.Modules = runtimeModules();
  auto findings = opts.Source->Lookup(lookupCtx, report.Modules);
  release();
  if (!findings) return base::Wrap("scrutel: lookup vulnerabilities", findings.error());
  report.CheckedAt = base::Time::Now();
  report.Findings = std::move(findings).value();
  for (const auto& finding : report.Findings) {
    if (isCritical(finding, opts.CriticalThreshold)) ++report.Critical;
  }
  logReport(opts.Logger, opts.CriticalThreshold, report);
  applyCriticalPolicy(opts, report);
  return report;
}

}  // namespace scrutel
