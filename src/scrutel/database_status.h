#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace scrutel {

// What the self-check's database looks like from here.
struct DatabaseStatus {
  std::string URL;
  bool Configured = false;                // chosen at run time rather than the built-in default
  size_t Packages = 0;                    // names in its module index
  std::optional<std::time_t> Modified{};  // the index's Last-Modified, when it has one
  base::Error Err{};                      // why the index could not be read
};

// Reads the module index of the database at `configuredURL` (empty: the
// built-in default), bypassing the cache.
DatabaseStatus InspectDatabase(const base::Context& ctx, const std::string& configuredURL);

}  // namespace scrutel
