#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace scrutel {

// Who chose the database in use.
enum class DatabaseOrigin {
  kBuiltIn,    // the default of the source tree, which holds nothing for these components
  kBuildTime,  // -DQUORBIT_VULNDB_URL at build time
  kRunTime,    // selfcheck.database_url
};

// What the self-check's database looks like from here.
struct DatabaseStatus {
  std::string url;
  DatabaseOrigin origin = DatabaseOrigin::kBuiltIn;
  size_t packages = 0;                    // names in its module index
  std::optional<std::time_t> modified{};  // the index's Last-Modified, when it has one
  base::Error err{};                      // why the index could not be read
  // The ecosystems its entries were chosen for ("Debian:12"), as
  // quorbit-vulndb records them in index/db.json; nothing when not recorded.
  std::optional<std::vector<std::string>> ecosystems{};
  // When a check last read every entry it needed from this database.
  std::optional<std::time_t> lastCompleteCheck{};
};

// The base URL the source tree sets when the build names none.
extern const char* const BuiltInBaseURL;

// Reads the module index of the database at `configuredURL` (empty: the one
// set at build time), bypassing the cache, and the record of the last
// complete check in `cacheDir` (empty: the default cache directory).
DatabaseStatus InspectDatabase(const base::Context& ctx, const std::string& configuredURL,
                               const std::string& cacheDir = "");

}  // namespace scrutel
