#pragma once

#include <string>
#include <vector>

namespace app {

// The process entry: parses `argv`, loads the configuration, installs the log
// handler and runs the chosen mode. Returns the exit status.
int RunStartup(const std::vector<std::string>& argv);

// The usage text for the program path `program`.
std::string UsageText(const std::string& program);

// "quorbit <version> <path of the executable>\n".
std::string VersionLine(const std::string& argv0);

}  // namespace app
