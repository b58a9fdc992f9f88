// A file holding the fuzz input, for functions that read a path.
#pragma once

#include <string>
#include <string_view>

namespace fuzz {

// Writes `content` to a file private to this process, readable by its owner
// only, and returns its path; each call replaces the previous content.
const std::string& WriteTempFile(std::string_view content);

}  // namespace fuzz
