/*
 * Hands out references into a std::map, which later insertions leave valid.
 */
#include "state/state.h"

namespace state {

State& States::ForMailbox(const std::string& name) {
  auto& entry = mailboxes[name];
  if (!entry) entry.emplace();
  return *entry;
}

}  // namespace state
