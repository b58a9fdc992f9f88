#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imapclient/types.h"

namespace imapclient {

// The UIDs of a set as a server writes it ("4:6,9" gives 4 5 6 9), in the
// order written; a range written high to low counts upwards. Nothing for a
// malformed set, one with "*", or one of more than `maxCount` UIDs.
std::optional<std::vector<UID>> ParseUIDSet(std::string_view text, size_t maxCount);

// Runs of consecutive UIDs as IMAP sequence set, in the given order.
std::string FormatUIDSet(const std::vector<UID>& uids);
std::string FormatRange(UID first, UID last);

}  // namespace imapclient
