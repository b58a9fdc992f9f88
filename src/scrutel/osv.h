#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace scrutel {

// The two documents of an OSV-format database, as far as the check reads
// them. Absent keys leave fields empty.

struct IndexVuln {
  std::string id;
};

// One element of the module index: a module path and its entry identifiers.
struct IndexModuleEntry {
  std::string path;
  std::vector<IndexVuln> vulns;
};

struct OSVRef {
  std::string type;
  std::string url;
};

struct OSVSeverity {
  std::string type;
  std::string score;
};

struct OSVEvent {
  std::string introduced;
  std::string fixed;
  std::string lastAffected;
};

struct OSVRange {
  std::string type;
  std::vector<OSVEvent> events;
};

struct OSVPackage {
  std::string ecosystem;
  std::string name;
};

struct OSVDatabaseSpecific {
  std::string severity;
  std::string cvss;
};

struct OSVAffected {
  OSVPackage package;
  std::vector<OSVRange> ranges;
  OSVDatabaseSpecific databaseSpecific;
};

struct OSVEntry {
  std::string id;
  std::string summary;
  std::string details;
  std::string withdrawn;
  std::vector<std::string> aliases;
  std::vector<std::string> upstream;  // the upstream identifiers a distribution's entry is about
  std::vector<OSVRef> references;
  std::vector<OSVSeverity> severity;
  std::vector<OSVAffected> affected;
};

// Decoding fails on a value of the wrong JSON type; null reads as absent.
base::Error DecodeModuleIndex(const nlohmann::json& doc, std::vector<IndexModuleEntry>& out);
base::Error DecodeEntry(const nlohmann::json& doc, OSVEntry& out);

// Parses JSON text, turning the parser's exception into an error.
base::Error ParseJSON(std::string_view text, nlohmann::json& out);

}  // namespace scrutel
