#pragma once

#include "base/time.h"

namespace app {

// The command-line settings start-up hands to the supervisor.
struct Options {
  bool apply = false;
  bool force = false;
  bool verbose = false;
  base::Time since;  // zero: not given
  bool debugIMAP = false;
  bool debugScan = false;
  bool exposeCredentials = false;
};

}  // namespace app
