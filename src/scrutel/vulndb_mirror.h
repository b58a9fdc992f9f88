#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace scrutel {

// What goes into a database built from OSV's per-ecosystem export archives
// (the all.zip of each ecosystem).
struct MirrorOptions {
  std::vector<std::string> archives;
  // Entries with a SEMVER range for one of these names, in any ecosystem
  // other than Debian's.
  std::set<std::string> upstreamNames;
  // Entries with an ECOSYSTEM range for one of these source packages in a
  // Debian ecosystem.
  std::set<std::string> debianSources;
  std::string outputDir;
  // The Debian ecosystem to keep ("Debian:12"): elements of other releases
  // are left out, and an archive whose Debian entries are all for other
  // releases is refused. Empty keeps every release.
  std::string debianRelease{};
  // Receives one line per entry left out because it cannot be used; none
  // drops them.
  std::function<void(std::string_view)> note{};
  // Draws the numbers in the temporary files' names; empty: at random.
  std::function<unsigned()> tempNumbers{};
};

struct MirrorSummary {
  size_t entries = 0;
  size_t packages = 0;
  size_t skipped = 0;  // entries left out because they cannot be decoded or named
};

// Writes the two-level layout the check reads into outputDir: every chosen
// entry as ID/<EntryFileName(id)>, the index as index/modules.json and the
// Debian releases covered as index/db.json ({"ecosystems": ["Debian:12"]}).
// An entry whose text is unchanged keeps its file and modification time, so
// conditional requests keep answering "not modified"; the index is written
// every time, in one step after the entries, and entries it no longer lists
// are removed afterwards. Each file is replaced through a new temporary file
// that is flushed before the rename.
//
// An entry that cannot be decoded or named is left out with a Note and
// counted. An archive that cannot be read, holds no entry at all, or holds
// Debian entries only for releases other than debianRelease fails the build,
// and so does finding no entry for any name: outputDir is then left as it was.
base::Result<MirrorSummary> BuildMirror(const MirrorOptions& options);

}  // namespace scrutel
