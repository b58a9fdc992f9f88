#include "base/imap_keyword.h"

#include <fmt/format.h>

namespace base {

std::string KeywordFault(std::string_view text) {
  if (text.empty()) return "nothing";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return "a non-ASCII character";
    if (byte < 0x20 || byte == 0x7F) return "a control character";
    if (c == ' ') return "a space";
    if (c == '\\') return "a backslash (system flags such as \\Deleted are not keywords)";
    if (std::string_view("()[]{}\"%*").find(c) != std::string_view::npos) {
      return fmt::format("the character {}", c);
    }
  }
  return {};
}

}  // namespace base
