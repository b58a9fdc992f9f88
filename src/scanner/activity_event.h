#pragma once

#include <string>

#include "base/error.h"

namespace scanner {

// One outcome of the scanner: either an issue (Error set, nothing else) or a
// processed message (Processed set, Acted or wouldAct as decided, no Error).
struct ActivityEvent {
  std::string source;  // "initial", "startup", "idle", or whatever the caller passed
  bool processed = false;
  bool acted = false;  // the action is done: keyword stored, or copied or moved
  base::Error error;
  bool wouldAct = false;  // preview mode: an attachment matched, nothing done
};

// Receives the scanner's outcomes. Several scanners may report at once, so
// implementations must be safe for concurrent calls.
class ActivityReporter {
 public:
  virtual ~ActivityReporter() = default;
  virtual void ReportActivity(const ActivityEvent& event) = 0;
};

}  // namespace scanner
