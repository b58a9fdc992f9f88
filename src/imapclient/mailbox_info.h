#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imapclient/types.h"

namespace imapclient {

// What SELECT reported; a value the server did not report stays 0.
struct MailboxInfo {
  uint32_t UIDValidity = 0;
  UID UIDNext = 0;
  uint64_t HighestModSeq = 0;
  // The flags the server keeps for good; none reported means all of them.
  std::optional<std::vector<Flag>> PermanentFlags;
  bool ReadOnly = false;

  // Whether a STORE of `keyword` outlasts the session: the server lists it,
  // or lets clients create keywords ("\*").
  bool KeepsKeyword(std::string_view keyword) const;
};

}  // namespace imapclient
