#pragma once

#include <string_view>

namespace scrutel {

// Orders two Debian package versions ([epoch:]upstream[-revision]) as dpkg
// does: the epoch as a number, then the upstream version, then the revision,
// each compared in alternating runs of non-digits and digits, with "~"
// before everything, even the end. Returns -1, 0 or 1.
int CompareDebianVersions(std::string_view a, std::string_view b);

}  // namespace scrutel
