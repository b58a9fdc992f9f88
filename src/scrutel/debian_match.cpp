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

bool isPackage(const OsvAffected& affected, const Module& module) {
  return affected.Package.Ecosystem == module.Ecosystem && affected.Package.Name == module.Path;
}

}  // namespace

bool IsDebianPackageAffected(const Module& module, const OsvEntry& entry) {
  for (const auto& affected : entry.Affected) {
    if (!isPackage(affected, module)) continue;
    if (affected.Ranges.empty()) return true;
    for (const auto& range : affected.Ranges) {
      if (base::AsciiUpper(range.Type) != "ECOSYSTEM") continue;
      if (VersionInRangeEvents(module.Version, range.Events, debianOrder)) return true;
    }
  }
  return false;
}

bool NamesDebianPackage(const Module& module, const OsvEntry& entry) {
  for (const auto& affected : entry.Affected) {
    if (isPackage(affected, module)) return true;
  }
  return false;
}

std::set<std::string> EntryNames(const OsvEntry& entry) {
  std::set<std::string> names(entry.Aliases.begin(), entry.Aliases.end());
  names.insert(entry.Upstream.begin(), entry.Upstream.end());
  names.insert(entry.ID);
  return names;
}

bool IsSettled(const Finding& finding, const std::set<std::string>& settled) {
  if (settled.count(finding.ID) > 0) return true;
  for (const auto& alias : finding.Aliases) {
    if (settled.count(alias) > 0) return true;
  }
  return false;
}

}  // namespace scrutel
