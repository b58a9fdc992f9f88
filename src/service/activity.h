#pragma once

#include <cstdint>
#include <string_view>

#include "base/mutex.h"
#include "scanner/activity_event.h"

namespace service {

// The counts of one heartbeat window.
struct ActivityWindow {
  int64_t processed = 0;
  int64_t tagged = 0;  // of the processed ones
  int64_t errors = 0;
  int64_t reconnects = 0;
  int64_t initial = 0;  // processed by source
  int64_t startup = 0;
  int64_t idle = 0;
  int64_t wouldTag = 0;  // preview mode: of the processed ones, nothing stored

  bool operator==(const ActivityWindow&) const = default;
};

// What one mailbox loop did since the last heartbeat. Written by the mailbox
// loop, read and reset by its heartbeat task.
class ActivityAccumulator {
 public:
  void RecordProcessed(std::string_view source, bool tagged, bool wouldTag = false) EXCLUDES(mu_);
  void RecordError() EXCLUDES(mu_);
  void RecordReconnect() EXCLUDES(mu_);
  // The counts so far, with every count set back to 0 in the same step, so
  // no event is lost or counted twice between two windows.
  ActivityWindow SnapshotAndReset() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  ActivityWindow counters_ GUARDED_BY(mu_);
};

// Feeds a scanner's events into an accumulator that outlives it.
class ScannerActivityReporter : public scanner::ActivityReporter {
 public:
  explicit ScannerActivityReporter(ActivityAccumulator& accumulator) : accumulator_(accumulator) {}
  void ReportActivity(const scanner::ActivityEvent& event) override;

 private:
  ActivityAccumulator& accumulator_;
};

}  // namespace service
