#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace imapclient {

// One piece of a command line: text, or an argument that travels as a
// synchronising literal.
struct CommandPart {
  std::string text;
  std::string shown;  // what the transcript shows for text
  bool literal = false;
};

// A command line built from parts; arguments are quoted or, with 8-bit
// bytes, sent as literals.
class CommandLine {
 public:
  CommandLine& Add(std::string_view text);
  CommandLine& AddMasked(std::string_view text, std::string_view shown);
  // A string argument; refuses CR, LF and NUL before anything is sent.
  base::Error AddString(std::string_view value, bool masked = false);
  // A mailbox name, UTF-8 or already modified UTF-7, as the server expects it.
  base::Error AddMailbox(std::string_view name);
  const std::vector<CommandPart>& Parts() const { return parts_; }
  // The parts joined as sent, a literal's data right after its "{n}".
  std::string Text() const;

 private:
  std::vector<CommandPart> parts_;
};

}  // namespace imapclient
