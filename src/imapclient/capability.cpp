/*
 * Looks for a name among whole list entries, ignoring ASCII case; an empty list offers nothing.
 */
#include "imapclient/capability.h"

#include <algorithm>

#include "base/strings.h"

namespace imapclient {

bool HasCapability(const std::vector<std::string>& caps, std::string_view name) {
  return std::any_of(caps.begin(), caps.end(),
                     [&](const std::string& cap) { return base::EqualFoldAscii(cap, name); });
}

}  // namespace imapclient
