/*
 * Converts between IMAP set text and lists of UIDs. Parsing expands each comma-separated item into
 * single numbers, and formatting folds neighbours back into ranges.
 */
#include "imapclient/uid_set.h"

#include <fmt/format.h>

#include <utility>

#include "imapclient/parser.h"

namespace imapclient {

std::optional<std::vector<UID>> ParseUIDSet(std::string_view text, size_t maxCount) {
  std::vector<UID> out;
  while (true) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    const size_t colon = item.find(':');
    auto first = ParseUint32(item.substr(0, colon));
    auto last = colon == std::string_view::npos ? first : ParseUint32(item.substr(colon + 1));
    if (!first || !last || *first == 0 || *last == 0) return std::nullopt;
    UID low = *first;
    UID high = *last;
    if (low > high) std::swap(low, high);
    // high - low is one less than the range's size. With maxCount 4, "4:6" takes three places and
    // "9" still fits, as 0 < 1. Checking first keeps a huge range from filling memory.
    if (high - low >= maxCount - out.size() || out.size() >= maxCount) return std::nullopt;
    // Leaving on equality lets a range end at 4294967295, where uid <= high would stay true
    // forever.
    for (UID uid = low;; ++uid) {
      out.push_back(uid);
      if (uid == high) break;
    }
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::string FormatRange(UID first, UID last) {
  if (first == last) return fmt::format("{}", first);
  return fmt::format("{}:{}", first, last);
}

std::string FormatUIDSet(const std::vector<UID>& uids) {
  std::string out;
  size_t i = 0;
  while (i < uids.size()) {
    size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == static_cast<UID>(uids[j] + 1)) ++j;
    if (!out.empty()) out += ",";
    out += FormatRange(uids[i], uids[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace imapclient
