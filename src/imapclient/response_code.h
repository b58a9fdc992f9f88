#pragma once

#include <string_view>
#include <vector>

#include "imapclient/response_args.h"

namespace imapclient {

// The response codes of a status response line, tagged or untagged
// ("* OK [UIDNEXT 9] Predicted", "A1 OK [READ-WRITE] done"): each a closed
// code whose first item is its name, an atom. RFC 3501 allows one; some
// servers send more, side by side. None when the line carries none.
std::vector<ResponseArg> ReadResponseCodes(std::string_view line);

}  // namespace imapclient
