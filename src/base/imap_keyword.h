#pragma once

#include <string>
#include <string_view>

namespace base {

// What keeps `text` from being one IMAP keyword atom ("a space", "a
// backslash …"), or empty when it is one. A keyword is printable ASCII
// without space, backslash, parentheses, brackets, braces, double quote, %
// or *: anything else would set a system flag or several keywords, or break
// the command it is sent in. The configuration and the IMAP client share
// this rule, so that what the one accepts the other sends.
std::string KeywordFault(std::string_view text);

}  // namespace base
