#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scrutel/osv.h"

namespace scrutel {

// A version read leniently in Semantic Versioning terms; build metadata is dropped.
struct semver {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Prerelease;
};

// Whether the entry's SEMVER ranges for the package named `path` cover `version`.
bool isModuleVersionAffected(std::string_view path, std::string_view version,
                             const osvEntry& entry);

// Walks the events in the order given; the walk ends at the first fixed or
// last_affected event after a satisfied introduced event.
bool versionInRangeEvents(std::string_view version, const std::vector<osvEvent>& events);

// Trims white space and puts a "v" in front unless there is one already.
std::string normalizeVersion(std::string_view text);

// Never fails: unreadable numbers count 0, out-of-range ones the nearest limit.
semver parseSemver(std::string_view text);

// -1, 0 or 1 as a is below, equal to or above b.
int semverCompare(std::string_view a, std::string_view b);
int comparePrerelease(std::string_view a, std::string_view b);

int cmpInt(int64_t a, int64_t b);
int64_t parseInt(std::string_view text);

}  // namespace scrutel
