#pragma once

#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace imapclient {

// An envelope date ("Tue, 5 Mar 2024 10:00:00 +0100"); no trailing comment.
base::Result<base::Time> ParseIMAPDate(std::string_view text);

}  // namespace imapclient
