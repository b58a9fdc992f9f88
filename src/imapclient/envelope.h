#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "imapclient/message_info.h"
#include "imapclient/types.h"

namespace imapclient {

// The pieces of envelope listing; lenient throughout: what cannot be read
// stays at its zero value.

// One FETCH response ("5 FETCH (UID 9 FLAGS (\Seen) ENVELOPE (...))").
MessageInfo ParseFetchResponse(std::string_view text);

struct EnvelopeSummary {
  base::Time date;
  std::string from;
  std::string subject;
};
// The text right after the envelope's opening parenthesis.
EnvelopeSummary ParseEnvelope(std::string_view text);
// The envelope's top-level quoted strings, NILs and parenthesised lists.
std::vector<std::string> SplitEnvelopeFields(std::string_view text);
// mailbox@host of the first address of an address list, or empty.
std::string ExtractFirstAddress(std::string_view text);
// Splits at spaces outside double quotes, keeping quotes and escapes.
std::vector<std::string> SplitQuotedFields(std::string_view text);
// A quoted string's content, NIL as empty, anything else trimmed.
std::string Unquote(std::string_view text);
// An envelope date ("Tue, 5 Mar 2024 10:00:00 +0100"); no trailing comment.
base::Result<base::Time> ParseIMAPDate(std::string_view text);

// Runs of consecutive UIDs as IMAP sequence set, in the given order.
std::string FormatUIDSet(const std::vector<UID>& uids);
std::string FormatRange(UID first, UID last);

}  // namespace imapclient
