#pragma once

// Reading what a quorbit process wrote with --log-format=json: the log
// records and the printed lines share standard output.

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The lines a command printed, without the JSON log records among them.
inline std::vector<std::string> PrintedLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("{\"time\":", 0) != 0) lines.push_back(line);
  }
  return lines;
}

// The JSON log records of `out` whose message is `msg`.
inline std::vector<nlohmann::json> LogRecords(const std::string& out, const std::string& msg) {
  std::vector<nlohmann::json> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded() && record.value("msg", "") == msg) found.push_back(record);
  }
  return found;
}

}  // namespace testsupport
