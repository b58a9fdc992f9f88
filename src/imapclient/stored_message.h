#pragma once

#include <cstdint>
#include <string>

#include "imapclient/types.h"

namespace imapclient {

// One message of a folder as FolderInventory lists it: enough to tell
// whether a message was copied there before.
struct StoredMessage {
  UID uid = 0;
  // The Message-ID header unfolded and trimmed, angle brackets kept; empty
  // when the message has none.
  std::string messageID;
  uint64_t size = 0;
  // INTERNALDATE as the server sent it ("17-Jul-1996 02:44:25 -0700").
  std::string internalDate;
};

}  // namespace imapclient
