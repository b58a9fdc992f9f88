#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "imapclient/types.h"

namespace imapclient {

// One listed message, from its UID, FLAGS and ENVELOPE.
struct MessageInfo {
  imapclient::UID UID = 0;
  base::Time Date;      // zero when absent or unreadable
  std::string From;     // mailbox@host of the first From address, or empty
  std::string Subject;  // unquoted; encoded words stay as sent
  std::vector<Flag> Flags;
};

}  // namespace imapclient
