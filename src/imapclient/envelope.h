#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "imapclient/imap_date.h"
#include "imapclient/message_info.h"
#include "imapclient/types.h"
#include "imapclient/uid_set.h"

namespace imapclient {

// The pieces of envelope listing; lenient throughout: what cannot be read
// stays at its zero value.

// One FETCH response ("5 FETCH (UID 9 FLAGS (\Seen) ENVELOPE (...))"), with
// its literals in place; items in any order and letter case.
MessageInfo ParseFetchResponse(std::string_view text);

struct EnvelopeSummary {
  base::Time date;
  std::string from;
  std::string subject;
};
// The text right after the envelope's opening parenthesis.
EnvelopeSummary ParseEnvelope(std::string_view text);
// The envelope's top-level strings, NILs and parenthesised lists, as sent.
std::vector<std::string> SplitEnvelopeFields(std::string_view text);
// mailbox@host of the first address of an address list, or empty.
std::string ExtractFirstAddress(std::string_view text);
// The values of `text` as sent, quotes and escapes kept.
std::vector<std::string> SplitQuotedFields(std::string_view text);
// A quoted string's content, NIL as empty, anything else trimmed.
std::string Unquote(std::string_view text);

}  // namespace imapclient
