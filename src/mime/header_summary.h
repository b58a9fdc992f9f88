#pragma once

#include <string>
#include <string_view>

namespace mime {

// The field that marks the service's own info message.
inline constexpr const char* kInfoMarkField = "X-Quorbit-Info";

// The top-level header fields the compact message line shows, and the mark
// that tells the service's own info message apart.
struct HeaderSummary {
  std::string from;     // encoded words decoded
  std::string subject;  // encoded words decoded
  std::string date;     // as sent
  // Unfolded and trimmed, angle brackets kept; tells a copy of the message
  // apart from other messages.
  std::string messageID;
  std::string infoMark;  // the kInfoMarkField field, unfolded; empty when absent
};

// The summary of a message's header block alone, read as the attachment
// walk reads it from the whole message: the first field of each name,
// unfolded. Fields of a block that cannot be read as a header stay empty.
HeaderSummary SummarizeHeader(std::string_view header);

}  // namespace mime
