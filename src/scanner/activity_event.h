#pragma once

#include <string>

#include "base/error.h"

namespace scanner {

// One outcome of the scanner: either an issue (Error set, nothing else) or a
// processed message (Processed set, Tagged or WouldTag as decided, no Error).
struct ActivityEvent {
  std::string Source;  // "initial", "startup", "idle", or whatever the caller passed
  bool Processed = false;
  bool Tagged = false;  // the keyword is stored
  base::Error Error;
  bool WouldTag = false;  // preview mode: an attachment matched, nothing stored
};

// Receives the scanner's outcomes. Several scanners may report at once, so
// implementations must be safe for concurrent calls.
class ActivityReporter {
 public:
  virtual ~ActivityReporter() = default;
  virtual void ReportActivity(const ActivityEvent& event) = 0;
};

}  // namespace scanner
