#pragma once

#include <string>

#include "base/result.h"
#include "base/time.h"
#include "imapclient/command_line.h"
#include "imapclient/search_criteria.h"

namespace imapclient {

// The UID SEARCH command for `criteria`, without the tag. Fails when the
// header value holds CR, LF or NUL.
base::Result<CommandLine> BuildSearchCommand(const SearchCriteria& criteria);

// The IMAP date of a SEARCH criterion: day without leading zero (5-Mar-2024),
// the calendar day taken in the time's own zone.
std::string FormatSearchDate(const base::Time& t);

}  // namespace imapclient
