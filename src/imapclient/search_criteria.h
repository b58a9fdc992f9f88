#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"
#include "imapclient/types.h"

namespace imapclient {

// What SearchUIDs looks for; a field at its zero value is not used, the
// others combine with AND.
struct SearchCriteria {
  UID uidAfter = 0;          // only UIDs above this one
  base::Time since;          // internal date on or after this calendar day (in its own zone)
  uint64_t modSeq = 0;       // modification sequence at least this
  imapclient::Flag flag;     // has this keyword
  imapclient::Flag notFlag;  // lacks this keyword
  std::string header;        // has this header field containing Value
  std::string value;
};

}  // namespace imapclient
