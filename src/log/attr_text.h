#pragma once

#include <string>
#include <string_view>

#include "log/log.h"

namespace logging {

// Appends " key=value" as the text formats write an attribute: groups are
// flattened without their key, strings are quoted only when they contain a
// space, a double quote, a control or other non-printable character or
// invalid UTF-8; every other value is written in its ordinary text form
// without quotes, its non-printable characters escaped.
void AppendAttrText(std::string& line, std::string_view key, const Value& value);

// Appends a message or a mailbox name with its non-printable characters
// escaped: neither may start a new line or carry terminal sequences.
void AppendMessageText(std::string& line, std::string_view text);
// The same for the colour format, which keeps the italics the scanner puts
// around a subject: the one sequence outside text may carry, since it can
// neither break the line nor change more than the slant.
void AppendStyledMessageText(std::string& line, std::string_view text);

}  // namespace logging
