#pragma once

#include "base/time.h"
#include "examination/examiner.h"

namespace service {

// The command-line settings start-up hands to the supervisor.
struct Options {
  bool apply = false;
  bool force = false;
  bool verbose = false;
  base::Time since;  // zero: not given
  bool debugIMAP = false;
  bool debugScan = false;
  bool exposeCredentials = false;
  // Makes each mailbox session's examiner.
  examination::ExaminerFactory newExaminer;
};

}  // namespace service
