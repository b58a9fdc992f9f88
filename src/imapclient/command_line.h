#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace imapclient {

// One piece of a command line: text, or an argument that travels as a
// synchronising literal.
struct commandPart {
  std::string text;
  std::string shown;  // what the transcript shows for text
  bool literal = false;
};

// A command line built from parts; arguments are quoted or, with 8-bit
// bytes, sent as literals.
class commandLine {
 public:
  commandLine& add(std::string_view text);
  commandLine& addMasked(std::string_view text, std::string_view shown);
  // A string argument; refuses CR, LF and NUL before anything is sent.
  base::Error addString(std::string_view value, bool masked = false);
  // A mailbox name, UTF-8 or already modified UTF-7, as the server expects it.
  base::Error addMailbox(std::string_view name);
  const std::vector<commandPart>& parts() const { return parts_; }
  // The parts joined as sent, a literal's data right after its "{n}".
  std::string text() const;

 private:
  std::vector<commandPart> parts_;
};

}  // namespace imapclient
