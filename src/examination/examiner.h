#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "examination/examination.h"

namespace examination {

// Examines messages in the order they are handed over, possibly working on
// the next ones while the caller is busy: Submit hands a message over,
// Collect returns the examination of the oldest one not yet collected.
class Examiner {
 public:
  virtual ~Examiner() = default;
  virtual void Submit(std::string message, bool collectNames) = 0;
  virtual Examination Collect(const base::Context& ctx) = 0;
  // Forgets every message submitted and not collected.
  virtual void Abandon() = 0;
  // Gives memory kept for the next messages back to the system, before a
  // long wait.
  virtual void ReleaseMemory() {}
  virtual size_t Pending() const = 0;

  // One message, start to end.
  Examination Examine(const base::Context& ctx, std::string message, bool collectNames) {
    Submit(std::move(message), collectNames);
    return Collect(ctx);
  }
};

// Makes the examiner of one mailbox session. The service is handed the
// worker's factory; a build that measures the worker's cost hands it the
// in-process one.
using ExaminerFactory = std::function<base::Result<std::unique_ptr<Examiner>>()>;

}  // namespace examination
