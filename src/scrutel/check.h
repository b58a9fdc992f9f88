#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "scrutel/records.h"

namespace scrutel {

// What a check does when it has at least one critical finding. Any value
// other than CriticalActionLog behaves as CriticalActionExit.
enum CriticalAction : int {
  kCriticalActionExit = 0,  // call the exit function with 1
  kCriticalActionLog = 1,   // report only
};

struct Options {
  base::Clock::duration interval{};         // time between two checks; must be > 0 for Start
  std::shared_ptr<scrutel::Source> source;  // none: a new HTTPSource using Logger
  std::shared_ptr<scrutel::Logger> logger;  // none: nothing is written
  scrutel::CriticalAction criticalAction = kCriticalActionExit;
  std::function<void(int)> exitFunc;      // none: end the process with the status
  double criticalThreshold = 0;           // <= 0: 9.0
  base::Clock::duration sourceTimeout{};  // <= 0: 5 s; bounds one whole lookup
  int consecutiveErrorLogThreshold = 0;   // <= 0: 3
};

struct Report {
  base::Time checkedAt;
  std::vector<Module> modules;
  std::vector<Finding> findings;
  std::vector<FailedLookup> failed;  // entries that could not be read: findings may be missing
  int critical = 0;
};

// One check in the caller's task: looks the build's components up, writes the
// report lines and applies the critical policy. Nothing is logged on failure.
// Entries that could not be read do not fail the check: each is logged with
// its identifier, and a warning after the findings says some are missing. A
// check that read every entry it needed is recorded in an HTTPSource's cache.
base::Result<Report> CheckOnce(const base::Context& ctx, Options opts);

// Fills in the defaults of Source, sourceTimeout and criticalThreshold, and
// hands the options' Logger to an HTTPSource that has none.
void NormalizeOptions(Options& opts);

bool IsCritical(const Finding& finding, double threshold);

// The report lines: one per entry that could not be read, a summary, one
// line per finding, and a warning when entries could not be read.
void LogReport(const std::shared_ptr<scrutel::Logger>& logger, double threshold,
               const Report& report);

// Calls the exit function with 1 when the report has critical findings,
// unless the action is CriticalActionLog.
void ApplyCriticalPolicy(const Options& opts, const Report& report);

}  // namespace scrutel
