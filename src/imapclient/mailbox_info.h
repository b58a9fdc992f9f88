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
  uint32_t uidValidity = 0;
  UID uidNext = 0;
  uint64_t highestModSeq = 0;
  // The flags the server keeps for good; none reported means all of them.
  std::optional<std::vector<Flag>> permanentFlags;
  bool readOnly = false;

  // Whether a STORE of `keyword` outlasts the session: the server lists it,
  // or lets clients create keywords ("\*").
  bool KeepsKeyword(std::string_view keyword) const;
};

}  // namespace imapclient
