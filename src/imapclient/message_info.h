#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "imapclient/types.h"

namespace imapclient {

// One listed message, from its UID, FLAGS and ENVELOPE.
struct MessageInfo {
  imapclient::UID uid = 0;
  base::Time date;      // zero when absent or unreadable
  std::string from;     // mailbox@host of the first From address, or empty
  std::string subject;  // unquoted; encoded words stay as sent
  std::vector<Flag> flags;
};

}  // namespace imapclient
