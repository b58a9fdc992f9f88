#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace scrutel {

// The two documents of an OSV-format database, as far as the check reads
// them. Absent keys leave fields empty.

struct indexVuln {
  std::string ID;
};

// One element of the module index: a module path and its entry identifiers.
struct indexModuleEntry {
  std::string Path;
  std::vector<indexVuln> Vulns;
};

struct osvRef {
  std::string Type;
  std::string URL;
};

struct osvSeverity {
  std::string Type;
  std::string Score;
};

struct osvEvent {
  std::string Introduced;
  std::string Fixed;
  std::string LastAffected;
};

struct osvRange {
  std::string Type;
  std::vector<osvEvent> Events;
};

struct osvPackage {
  std::string Ecosystem;
  std::string Name;
};

struct osvDatabaseSpecific {
  std::string Severity;
  std::string CVSS;
};

struct osvAffected {
  osvPackage Package;
  std::vector<osvRange> Ranges;
  osvDatabaseSpecific DatabaseSpecific;
};

struct osvEntry {
  std::string ID;
  std::string Summary;
  std::string Details;
  std::string Withdrawn;
  std::vector<std::string> Aliases;
  std::vector<osvRef> References;
  std::vector<osvSeverity> Severity;
  std::vector<osvAffected> Affected;
};

// Decoding fails on a value of the wrong JSON type; null reads as absent.
base::Error decodeModuleIndex(const nlohmann::json& doc, std::vector<indexModuleEntry>& out);
base::Error decodeEntry(const nlohmann::json& doc, osvEntry& out);

// Parses JSON text, turning the parser's exception into an error.
base::Error parseJSON(std::string_view text, nlohmann::json& out);

}  // namespace scrutel
