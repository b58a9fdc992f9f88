#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mime/header_summary.h"

namespace mime {

// Receives one candidate part: its file name with RFC 2047 encoded words
// decoded (empty when it has none), its media type in lower case without
// parameters, and its decoded body.
// Returning an error ends the walk with that error.
using AttachmentFunc = std::function<base::Error(
    std::string_view fileName, std::string_view mediaType, std::string_view content)>;

// Walks the leaf MIME parts of a raw message in document order and hands
// every candidate part (IsCandidate in mime/candidate_rule.h: an XML or PDF
// media type or file name) to `onCandidate`. Attached messages
// (message/rfc822) are not descended into.
// The summary, when given, is filled before the first part is read, so it is
// filled even when the walk fails later.
base::Error Walk(std::string_view message, HeaderSummary* summary,
                 const AttachmentFunc& onCandidate);

}  // namespace mime
