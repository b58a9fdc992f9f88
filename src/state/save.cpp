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
      base::AtomicWriteOptions{.Mode = 0644,
                               .TempPrefix = "",
                               .Reasons = base::ReasonCase::kLowerFirst,
                               .Contexts = {.Write = "write temp state file",
                                            .Chmod = "chmod temp state file",
                                            .Close = "close temp state file",
                                            .Rename = "rename state file",
                                            .SyncDirectory = "sync state file directory"},
                               .Random = {}});
}

}  // namespace state
