#pragma once

// Replacing a file so that a reader or a crash sees either the old bytes or
// the new ones, never a mix or an empty file.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/system_error.h"

namespace base {

// Words put before the error of the step that failed; empty puts nothing.
struct AtomicWriteContexts {
  std::string write;  // creating, writing or flushing the temporary file
  std::string chmod;
  std::string close;
  std::string rename;
  std::string syncDirectory;
};

struct AtomicWriteOptions {
  mode_t mode = 0600;      // the file's permissions, whatever the umask
  std::string tempPrefix;  // put before the base name of the temporary file
  ReasonCase reasons = ReasonCase::kAsSystem;
  AtomicWriteContexts contexts;
  // Draws the numbers in the temporary names; empty uses std::random_device.
  std::function<unsigned()> random;
};

// Writes `bytes` to "<dir>/<tempPrefix><base>.<number>.tmp", made anew for
// the owner only and never through a link, flushes it, gives it
// `options.Mode`, renames it to `path` and flushes the folder. On failure
// the temporary file is removed and `path` is left as it was.
[[nodiscard]] Error WriteFileAtomically(const std::string& path, std::string_view bytes,
                                        const AtomicWriteOptions& options);

}  // namespace base
