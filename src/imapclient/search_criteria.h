#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"
#include "imapclient/types.h"

namespace imapclient {

// What SearchUIDs looks for; a field at its zero value is not used, the
// others combine with AND.
struct SearchCriteria {
  UID UIDAfter = 0;          // only UIDs above this one
  base::Time Since;          // internal date on or after this calendar day (in its own zone)
  uint64_t ModSeq = 0;       // modification sequence at least this
  imapclient::Flag Flag;     // has this keyword
  imapclient::Flag NotFlag;  // lacks this keyword
  std::string Header;        // has this header field containing Value
  std::string Value;
};

}  // namespace imapclient
