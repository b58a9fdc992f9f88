#pragma once

#include <string>
#include <vector>

#include "examination/examiner.h"

namespace cli {

// The process entry: parses `argv`, loads the configuration, installs the log
// handler and runs the chosen mode. Returns the exit status.
// Each mailbox session examines messages with an examiner from
// `newExaminer`.
int RunStartup(const std::vector<std::string>& argv, examination::ExaminerFactory newExaminer);

// The whole program behind main(): prepares the process (memory, signals)
// and runs RunStartup on the arguments.
int Main(int argc, char** argv, examination::ExaminerFactory newExaminer);

// The usage text for the program path `program`.
std::string UsageText(const std::string& program);

// "quorbit <version> <path of the executable>\n".
std::string VersionLine(const std::string& argv0);

}  // namespace cli
