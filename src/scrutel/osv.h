#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace scrutel {

// The two documents of an OSV-format database, as far as the check reads
// them. Absent keys leave fields empty.

struct IndexVuln {
  std::string ID;
};

// One element of the module index: a module path and its entry identifiers.
struct IndexModuleEntry {
  std::string Path;
  std::vector<IndexVuln> Vulns;
};

struct OsvRef {
  std::string Type;
  std::string URL;
};

struct OsvSeverity {
  std::string Type;
  std::string Score;
};

struct OsvEvent {
  std::string Introduced;
  std::string Fixed;
  std::string LastAffected;
};

struct OsvRange {
  std::string Type;
  std::vector<OsvEvent> Events;
};

struct OsvPackage {
  std::string Ecosystem;
  std::string Name;
};

struct OsvDatabaseSpecific {
  std::string Severity;
  std::string CVSS;
};

struct OsvAffected {
  OsvPackage Package;
  std::vector<OsvRange> Ranges;
  OsvDatabaseSpecific DatabaseSpecific;
};

struct OsvEntry {
  std::string ID;
  std::string Summary;
  std::string Details;
  std::string Withdrawn;
  std::vector<std::string> Aliases;
  std::vector<std::string> Upstream;  // the upstream identifiers a distribution's entry is about
  std::vector<OsvRef> References;
  std::vector<OsvSeverity> Severity;
  std::vector<OsvAffected> Affected;
};

// Decoding fails on a value of the wrong JSON type; null reads as absent.
base::Error DecodeModuleIndex(const nlohmann::json& doc, std::vector<IndexModuleEntry>& out);
base::Error DecodeEntry(const nlohmann::json& doc, OsvEntry& out);

// Parses JSON text, turning the parser's exception into an error.
base::Error ParseJSON(std::string_view text, nlohmann::json& out);

}  // namespace scrutel
