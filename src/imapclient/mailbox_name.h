#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace imapclient {

// Mailbox names travel in modified UTF-7 (RFC 3501 5.1.3); people write and
// read them in UTF-8.

// The UTF-8 text in modified UTF-7. Fails for text that is not UTF-8.
base::Result<std::string> EncodeModifiedUTF7(std::string_view utf8);

// The modified UTF-7 text in UTF-8, or nothing when `text` is not strictly
// that form (8-bit bytes, an unfinished or malformed "&...-" run, printable
// ASCII or unpaired surrogates in a run, two runs in a row), so that every
// accepted text is exactly what EncodeModifiedUTF7 makes of its result.
std::optional<std::string> DecodeModifiedUTF7(std::string_view text);

// The name as shown to people: a name already written in modified UTF-7 is
// decoded, any other is taken as UTF-8 as it is.
std::string MailboxDisplayName(std::string_view name);

// The name as sent: a name already in modified UTF-7 is kept, any other is
// encoded.
base::Result<std::string> MailboxWireName(std::string_view name);

}  // namespace imapclient
