/*
 * Counts one mailbox's activity under a lock until a snapshot hands the counts out and starts a
 * new window, with scanner events fed in through the reporter.
 */
#include "service/activity.h"

#include <utility>

namespace service {

void ActivityAccumulator::RecordProcessed(std::string_view source, bool tagged, bool wouldTag) {
  base::MutexLock lock(mu_);
  ++counters_.processed;
  if (tagged) ++counters_.tagged;
  if (wouldTag) ++counters_.wouldTag;
  // An unknown source counts in processed alone, so the three source counts may add up to less.
  if (source == "idle") {
    ++counters_.idle;
  } else if (source == "initial") {
    ++counters_.initial;
  } else if (source == "startup") {
    ++counters_.startup;
  }
}

void ActivityAccumulator::RecordError() {
  base::MutexLock lock(mu_);
  ++counters_.errors;
}

void ActivityAccumulator::RecordReconnect() {
  base::MutexLock lock(mu_);
  ++counters_.reconnects;
}

ActivityWindow ActivityAccumulator::SnapshotAndReset() {
  base::MutexLock lock(mu_);
  return std::exchange(counters_, ActivityWindow{});
}

void ScannerActivityReporter::ReportActivity(const scanner::ActivityEvent& event) {
  // One event can count both as an error and as processed.
  if (event.error) accumulator_.RecordError();
  if (event.processed) accumulator_.RecordProcessed(event.source, event.acted, event.wouldAct);
}

}  // namespace service
