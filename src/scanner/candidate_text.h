#pragma once

#include <string_view>
#include <vector>

#include "imapclient/body_structure.h"

namespace scanner {

// The one test of whether text about a part hints at an invoice: it
// mentions "xml" or "pdf" in any letter case.
bool MentionsXmlOrPdf(std::string_view text);

// A header or parameter value as sent, or with its RFC 2047 encoded words
// decoded, mentions XML or PDF.
bool ValueMentionsXmlOrPdf(std::string_view value);

// Any of the parameters of a Content-Type or Content-Disposition, given as
// sent (attribute and unquoted value), mentions XML or PDF: each value on
// its own, and the RFC 2231 pieces of each parameter joined and decoded,
// with their character set and without it, so that a name split into
// "Rechnung.x" and "ml", or percent-encoded in an unknown character set, is
// seen whole.
bool ParamsMentionXmlOrPdf(const std::vector<imapclient::BodyParam>& params);

}  // namespace scanner
