#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "imapclient/parser.h"
#include "imapclient/types.h"

namespace imapclient {

// Whether `r` is an untagged FETCH response ("* 3 FETCH (...)").
bool IsFetchResponse(const Response& r);

// Which messages of one FETCH command got a response that could not be
// read. Such a response is known by its sequence number alone, so a message
// keeps what was read about it only when none of its responses failed.
class FetchCompleteness {
 public:
  // A response that could not be read.
  void Unreadable(const Response& r);
  // A response about `uid` that was read.
  void Read(UID uid, uint32_t sequence) { sequenceOf_[uid] = sequence; }
  // Drops from `byUID` every message with a response that could not be read
  // (all of them when such a response had no sequence number).
  template <typename Value>
  void DropIncomplete(std::map<UID, Value>& byUID) const {
    if (unreadableUnknown_) byUID.clear();
    std::erase_if(byUID, [&](const auto& entry) {
      const auto it = sequenceOf_.find(entry.first);
      return it == sequenceOf_.end() || unreadable_.count(it->second) > 0;
    });
  }

 private:
  std::map<UID, uint32_t> sequenceOf_;
  std::set<uint32_t> unreadable_;
  bool unreadableUnknown_ = false;
};

}  // namespace imapclient
