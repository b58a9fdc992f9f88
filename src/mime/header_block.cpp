/*
 * Splits a header block into fields in one pass, taking lines that end in CRLF or in LF alone. One
 * malformed line discards the whole result, not just that line.
 */
#include "mime/header_block.h"

#include "base/strings.h"

namespace mime {

std::optional<std::vector<HeaderField>> ReadHeaderBlock(std::string_view block) {
  std::vector<HeaderField> fields;
  bool ended = false;
  while (!block.empty()) {
    size_t eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (ended) {
      // More blank lines may follow the end of the header, but no text.
      if (!line.empty()) return std::nullopt;
      continue;
    }
    if (line.empty()) {
      ended = true;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (fields.empty()) return std::nullopt;
      // The fold is stored as CRLF whatever the input used, and the line keeps its leading white
      // space; UnfoldHeader joins it later.
      fields.back().rawValue += "\r\n";
      fields.back().rawValue += line;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Blanks before the colon are tolerated, so "Subject : x" has the name "Subject".
    std::string_view name = base::TrimChars(line.substr(0, colon), " \t");
    if (name.empty()) return std::nullopt;
    fields.push_back({std::string(name), std::string(line.substr(colon + 1))});
  }
  return fields;
}

}  // namespace mime
