#pragma once

#include <map>

#include "imapclient/types.h"

namespace imapclient {

// What a UID COPY or UID MOVE reported: for each source UID, the UID its
// copy got in the target folder. Empty where the server did not say
// (no COPYUID, or one whose sets do not pair up).
struct CopyResult {
  std::map<UID, UID> newUIDs;
  // The target folder's UIDVALIDITY from COPYUID, 0 without one.
  uint32_t validity = 0;
};

}  // namespace imapclient
