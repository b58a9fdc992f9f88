#include "scrutel/debian_match.h"

#include "base/strings.h"
#include "scrutel/debian_version.h"
#include "scrutel/version_match.h"

namespace scrutel {

namespace {

// OSV's introduced "0" means "from the first version on", which in Debian's
// order is not so (0~1 sorts below 0); every other value compares as usual.
int debianOrder(std::string_view version, std::string_view bound) {
  if (bound == "0") return 1;
  return CompareDebianVersions(version, bound);
}

bool isPackage(const OSVAffected& affected, const Module& module) {
  return affected.package.ecosystem == module.ecosystem && affected.package.name == module.path;
}

}  // namespace

bool IsDebianPackageAffected(const Module& module, const OSVEntry& entry) {
  for (const auto& affected : entry.affected) {
    if (!isPackage(affected, module)) continue;
    if (affected.ranges.empty()) return true;
    for (const auto& range : affected.ranges) {
      if (base::AsciiUpper(range.type) != "ECOSYSTEM") continue;
      if (VersionInRangeEvents(module.version, range.events, debianOrder)) return true;
    }
  }
  return false;
}

bool NamesDebianPackage(const Module& module, const OSVEntry& entry) {
  for (const auto& affected : entry.affected) {
    if (isPackage(affected, module)) return true;
  }
  return false;
}

std::set<std::string> EntryNames(const OSVEntry& entry) {
  std::set<std::string> names(entry.aliases.begin(), entry.aliases.end());
  names.insert(entry.upstream.begin(), entry.upstream.end());
  names.insert(entry.id);
  return names;
}

bool IsSettled(const Finding& finding, const std::set<std::string>& settled) {
  if (settled.count(finding.id) > 0) return true;
  for (const auto& alias : finding.aliases) {
    if (settled.count(alias) > 0) return true;
  }
  return false;
}

}  // namespace scrutel
