#pragma once

#include <cstdint>

#include "imapclient/types.h"

namespace imapclient {

// What SELECT reported; a value the server did not report stays 0.
struct MailboxInfo {
  uint32_t UIDValidity = 0;
  UID UIDNext = 0;
  uint64_t HighestModSeq = 0;
};

}  // namespace imapclient
