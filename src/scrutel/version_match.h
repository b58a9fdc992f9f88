#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scrutel/osv.h"

namespace scrutel {

// A version read leniently in Semantic Versioning terms; build metadata is dropped.
struct Semver {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string prerelease;
};

// Whether the entry's SEMVER ranges for the package named `path` cover `version`.
bool IsModuleVersionAffected(std::string_view path, std::string_view version,
                             const OSVEntry& entry);

// Walks the events in the order given; the walk ends at the first fixed or
// last_affected event after a satisfied introduced event.
bool VersionInRangeEvents(std::string_view version, const std::vector<OSVEvent>& events);

// -1, 0 or 1 as the first version is below, equal to or above the second.
using VersionOrder = int (*)(std::string_view, std::string_view);

// The same walk in another ecosystem's version order.
bool VersionInRangeEvents(std::string_view version, const std::vector<OSVEvent>& events,
                          VersionOrder order);

// Trims white space and puts a "v" in front unless there is one already.
std::string NormalizeVersion(std::string_view text);

// Never fails: unreadable numbers count 0, out-of-range ones the nearest limit.
Semver ParseSemver(std::string_view text);

// -1, 0 or 1 as a is below, equal to or above b.
int SemverCompare(std::string_view a, std::string_view b);
int ComparePrerelease(std::string_view a, std::string_view b);

int CmpInt(int64_t a, int64_t b);
int64_t ParseInt(std::string_view text);

}  // namespace scrutel
