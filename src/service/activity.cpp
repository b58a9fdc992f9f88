#include "service/activity.h"

#include <utility>

namespace service {

void ActivityAccumulator::RecordProcessed(std::string_view source, bool tagged, bool wouldTag) {
  base::MutexLock lock(mu_);
  ++counters_.Processed;
  if (tagged) ++counters_.Tagged;
  if (wouldTag) ++counters_.WouldTag;
  if (source == "idle") {
    ++counters_.Idle;
  } else if (source == "initial") {
    ++counters_.Initial;
  } else if (source == "startup") {
    ++counters_.Startup;
  }
}

void ActivityAccumulator::RecordError() {
  base::MutexLock lock(mu_);
  ++counters_.Errors;
}

void ActivityAccumulator::RecordReconnect() {
  base::MutexLock lock(mu_);
  ++counters_.Reconnects;
}

ActivityWindow ActivityAccumulator::SnapshotAndReset() {
  base::MutexLock lock(mu_);
  return std::exchange(counters_, ActivityWindow{});
}

void ScannerActivityReporter::ReportActivity(const scanner::ActivityEvent& event) {
  if (event.Error) accumulator_.RecordError();
  if (event.Processed) accumulator_.RecordProcessed(event.Source, event.Acted, event.WouldAct);
}

}  // namespace service
