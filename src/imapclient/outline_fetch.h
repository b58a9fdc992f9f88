#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "imapclient/message_outline.h"
#include "imapclient/types.h"

namespace imapclient {

// What one untagged FETCH response says about a message's outline.
struct OutlineFetch {
  uint32_t sequence = 0;
  std::optional<UID> uid;
  // Sections keyed in upper case ("HEADER", "1.MIME"), whatever case the
  // server echoed them in.
  MessageOutline outline;
};

// Parses a whole untagged FETCH response with its literals in place, as
// ReadWholeResponse returns it: UID, RFC822.SIZE, BODYSTRUCTURE, BODY[section]
// (an origin allowed), FLAGS and MODSEQ, in any order and letter case, each
// at most once. The structure is read as strictly as ParseBodyStructure
// reads it; any other item, or anything malformed, is an error.
base::Result<OutlineFetch> ParseOutlineFetch(std::string_view response);

}  // namespace imapclient
