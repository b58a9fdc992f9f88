#include "imapclient/command_line.h"

#include <fmt/format.h>

#include "imapclient/mailbox_name.h"
#include "imapclient/parser.h"

namespace imapclient {

CommandLine& CommandLine::Add(std::string_view text) { return AddMasked(text, text); }

CommandLine& CommandLine::AddMasked(std::string_view text, std::string_view shown) {
  if (!parts_.empty() && !parts_.back().literal) {
    parts_.back().text += text;
    parts_.back().shown += shown;
  } else {
    parts_.push_back({std::string(text), std::string(shown), false});
  }
  return *this;
}

base::Error CommandLine::AddString(std::string_view value, bool masked) {
  auto quoted = QuoteString(value);
  if (!quoted.Ok()) return quoted.Err();
  if (!NeedsLiteral(value)) {
    AddMasked(*quoted, masked ? "\"***\"" : std::string_view(*quoted));
    return {};
  }
  // 8-bit text must travel as a literal; the transcript shows only its size.
  Add(fmt::format("{{{}}}", value.size()));
  parts_.push_back({std::string(value), std::string(), true});
  return {};
}

base::Error CommandLine::AddMailbox(std::string_view name) {
  // CR, LF and NUL are refused as in any string, not encoded.
  if (auto quoted = QuoteString(name); !quoted.Ok()) return quoted.Err();
  auto wire = MailboxWireName(name);
  if (!wire.Ok()) return wire.Err();
  return AddString(*wire);
}

std::string CommandLine::Text() const {
  std::string out;
  for (const auto& part : parts_) out += part.text;
  return out;
}

}  // namespace imapclient
