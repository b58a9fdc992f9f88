#pragma once

#include <string>
#include <string_view>

#include "log/log.h"

namespace logging {

// Appends " key=value" as the text formats write an attribute: groups are
// flattened without their key, strings are quoted only when they contain a
// space, tab, line feed or double quote, every other value is written in its
// ordinary text form without quotes.
void AppendAttrText(std::string& line, std::string_view key, const Value& value);

}  // namespace logging
