#pragma once

// Reading what a quorbit process wrote with --log-format=json: the log
// records and the printed lines share standard output.

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The heading of --doctor's report on the self-check's components, whose
// versions depend on the machine; the report ends with its database line.
inline constexpr const char* kSelfCheckHeading = "Components of the vulnerability self-check:";

inline bool IsSelfCheckDatabaseLine(const std::string& line) {
  return line.rfind("✓ vulnerability database ", 0) == 0 ||
         line.rfind("✗ vulnerability database ", 0) == 0;
}

// The lines a command printed, without the JSON log records among them and
// without --doctor's report on the self-check (SelfCheckLines).
inline std::vector<std::string> PrintedLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  bool inReport = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("{\"time\":", 0) == 0) continue;
    if (line == kSelfCheckHeading) inReport = true;
    if (!inReport) lines.push_back(line);
    if (inReport && IsSelfCheckDatabaseLine(line)) inReport = false;
  }
  return lines;
}

// --doctor's report on the self-check, from its heading to its database line.
inline std::vector<std::string> SelfCheckLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line == kSelfCheckHeading || !lines.empty()) lines.push_back(line);
    if (!lines.empty() && IsSelfCheckDatabaseLine(line)) break;
  }
  return lines;
}

// Every JSON log record of `out`, in order.
inline std::vector<nlohmann::json> JSONRecords(const std::string& out) {
  std::vector<nlohmann::json> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) found.push_back(std::move(record));
  }
  return found;
}

// The JSON log records of `out` whose message is `msg`.
inline std::vector<nlohmann::json> LogRecords(const std::string& out, const std::string& msg) {
  std::vector<nlohmann::json> found;
  for (auto& record : JSONRecords(out)) {
    if (record.value("msg", "") == msg) found.push_back(std::move(record));
  }
  return found;
}

}  // namespace testsupport
