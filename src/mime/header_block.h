#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

// One field of a header block: its name as sent and its raw value, folds
// kept.
struct HeaderField {
  std::string name;
  std::string rawValue;
};

// The fields of a header block in order. Nothing when the block is not a
// header: a line that is neither a field nor the continuation of one, or
// text after the blank line that ends the block.
std::optional<std::vector<HeaderField>> ReadHeaderBlock(std::string_view block);

}  // namespace mime
