#include "imapclient/command_line.h"

#include <fmt/format.h>

#include "imapclient/mailbox_name.h"
#include "imapclient/parser.h"

namespace imapclient {

commandLine& commandLine::add(std::string_view text) { return addMasked(text, text); }

commandLine& commandLine::addMasked(std::string_view text, std::string_view shown) {
  if (!parts_.empty() && !parts_.back().literal) {
    parts_.back().text += text;
    parts_.back().shown += shown;
  } else {
    parts_.push_back({std::string(text), std::string(shown), false});
  }
  return *this;
}

base::Error commandLine::addString(std::string_view value, bool masked) {
  auto quoted = quoteString(value);
  if (!quoted.ok()) return quoted.error();
  if (!needsLiteral(value)) {
    addMasked(*quoted, masked ? "\"***\"" : std::string_view(*quoted));
    return {};
  }
  // 8-bit text must travel as a literal; the transcript shows only its size.
  add(fmt::format("{{{}}}", value.size()));
  parts_.push_back({std::string(value), std::string(), true});
  return {};
}

base::Error commandLine::addMailbox(std::string_view name) {
  // CR, LF and NUL are refused as in any string, not encoded.
  if (auto quoted = quoteString(name); !quoted.ok()) return quoted.error();
  auto wire = MailboxWireName(name);
  if (!wire.ok()) return wire.error();
  return addString(*wire);
}

std::string commandLine::text() const {
  std::string out;
  for (const auto& part : parts_) out += part.text;
  return out;
}

}  // namespace imapclient
