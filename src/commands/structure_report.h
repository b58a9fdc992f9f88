#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "imapclient/client.h"

namespace commands {

// The doctor's line on reading the selected mailbox structure first:
// whether the server answered BODYSTRUCTURE, and how many of the messages
// their structures leave to be read whole. An error only when the search
// for the messages fails.
base::Result<std::string> StructureReport(const base::Context& ctx, imapclient::Client& client,
                                          std::string_view mailbox, bool prefilterOn);

}  // namespace commands
