#include "app/activity.h"

#include <utility>

namespace app {

void activityAccumulator::RecordProcessed(std::string_view source, bool tagged) {
  std::lock_guard<std::mutex> lock(mu);
  ++counters.Processed;
  if (tagged) ++counters.Tagged;
  if (source == "idle") {
    ++counters.Idle;
  } else if (source == "initial") {
    ++counters.Initial;
  } else if (source == "startup") {
    ++counters.Startup;
  }
}

void activityAccumulator::RecordError() {
  std::lock_guard<std::mutex> lock(mu);
  ++counters.Errors;
}

void activityAccumulator::RecordReconnect() {
  std::lock_guard<std::mutex> lock(mu);
  ++counters.Reconnects;
}

activityWindow activityAccumulator::SnapshotAndReset() {
  std::lock_guard<std::mutex> lock(mu);
  return std::exchange(counters, activityWindow{});
}

void scannerActivityReporter::ReportActivity(const scanner::ActivityEvent& event) {
  if (event.Error) accumulator_.RecordError();
  if (event.Processed) accumulator_.RecordProcessed(event.Source, event.Tagged);
}

}  // namespace app
