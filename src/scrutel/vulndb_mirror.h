#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/result.h"

namespace scrutel {

// What goes into a database built from OSV's per-ecosystem export archives
// (the all.zip of each ecosystem).
struct MirrorOptions {
  std::vector<std::string> Archives;
  // Entries with a SEMVER range for one of these names, in any ecosystem
  // other than Debian's.
  std::set<std::string> UpstreamNames;
  // Entries with an ECOSYSTEM range for one of these source packages in a
  // Debian ecosystem.
  std::set<std::string> DebianSources;
  std::string OutputDir;
};

struct MirrorSummary {
  size_t Entries = 0;
  size_t Packages = 0;
};

// Writes the two-level layout the check reads into OutputDir: every chosen
// entry as ID/<id>.json and the index as index/modules.json. An entry whose
// text is unchanged keeps its file and modification time, so conditional
// requests keep answering "not modified"; the index is written every time,
// in one step after the entries, and entries it no longer lists are removed
// afterwards.
base::Result<MirrorSummary> BuildMirror(const MirrorOptions& options);

}  // namespace scrutel
