#include "base/atomic_file.h"
#include "base/system_error.h"
#include "state/encode.h"
#include "state/state.h"

namespace state {

base::Error States::Save(const std::string& path) const {
  // "<base>.<random>.tmp": the name RemoveStaleTemps looks for. Reasons in
  // lower case, as the messages continue a sentence ("open ./state.json: no
  // such file or directory").
  return base::WriteFileAtomically(
      path, Encode(*this),
      base::AtomicWriteOptions{.mode = 0644,
                               .tempPrefix = "",
                               .reasons = base::ReasonCase::kLowerFirst,
                               .contexts = {.write = "write temp state file",
                                            .chmod = "chmod temp state file",
                                            .close = "close temp state file",
                                            .rename = "rename state file",
                                            .syncDirectory = "sync state file directory"},
                               .random = {}});
}

}  // namespace state
