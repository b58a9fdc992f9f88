#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "imapclient/body_structure.h"

namespace imapclient {

// What one command learned about a message ahead of reading it: its size,
// its structure and header sections. Each is absent where the server's
// answer left it out, which says nothing about the message.
struct MessageOutline {
  std::optional<uint64_t> size;
  std::optional<BodyStructure> structure;
  // By section as the caller asked for it; a section the message lacks
  // comes back empty (NIL or an empty string).
  std::map<std::string, std::string> sections;
};

}  // namespace imapclient
