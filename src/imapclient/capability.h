#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace imapclient {

// Whether `caps` offers `name`. Capability names are atoms, which compare
// without regard to ASCII case ("idle" is IDLE, "auth=plain" AUTH=PLAIN).
bool HasCapability(const std::vector<std::string>& caps, std::string_view name);

}  // namespace imapclient
