#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace commands {

// What the doctor says about the configuration it was given.
struct ConfigReport {
  std::vector<std::string> lines;  // each starts with ✓ or ✗
  bool failed = false;             // some line is a ✗
  bool canLogIn = true;            // a user name and a password are set
};

// The faults loading lets pass, which the service would run with: no file
// found (with the directories searched), keys no setting reads (with the
// known key nearest to each), a missing user name or password. A
// configuration from the environment alone is fine.
ConfigReport CheckConfig(const config::Config& cfg);

}  // namespace commands
