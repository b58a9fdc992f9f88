#pragma once

#include <string_view>
#include <vector>

#include "imapclient/response_args.h"

namespace imapclient {

// The item list of a FETCH response: the list after the atom FETCH (in any
// letter case) among `args`, which may begin with "*" and the number or
// with FETCH itself. None when there is no such list.
const ResponseArg* FindFetchItems(const std::vector<ResponseArg>& args);

// The value after the first item named `name` (any letter case) among FETCH
// items, name and value pairs, or none.
const ResponseArg* FindFetchItem(const std::vector<ResponseArg>& items, std::string_view name);

}  // namespace imapclient
