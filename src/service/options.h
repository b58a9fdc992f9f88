#pragma once

#include <functional>
#include <memory>

#include "base/time.h"
#include "examination/examiner.h"
#include "oauth/token_keeper.h"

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
  // The access token every mailbox signs in with; none with a password.
  std::shared_ptr<oauth::TokenKeeper> tokens;
  // Called once, on a mailbox loop's thread, when every mailbox waits for
  // new mail for the first time: the startup scans are over.
  std::function<void()> onReady;
};

}  // namespace service
