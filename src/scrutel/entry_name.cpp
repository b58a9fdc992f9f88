/*
 * Percent-encodes identifiers for use as file names and as URL segments. Both uses share one
 * escaping loop and differ in how a leading dot is treated and in the length limit.
 */
#include "scrutel/entry_name.h"

#include <fmt/format.h>

namespace scrutel {

namespace {

// What file systems allow in one name, less ".json".
constexpr size_t kMaxStem = 255 - 5;

bool isPlain(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string escaped(const std::string& text, bool escapeLeadingDot) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isPlain(c) && !(escapeLeadingDot && i == 0 && c == '.')) {
      out += c;
    } else {
      // The cast keeps bytes from 0x80 up from turning negative, so 0xC3 becomes "%C3". "%" itself
      // is not plain and becomes "%25", which keeps the encoding unambiguous.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> EntryFileName(const std::string& id) {
  if (id.empty()) return base::Error::New("empty identifier");
  std::string stem = escaped(id, true);
  // The limit applies to the escaped text: 84 slashes become 252 characters and are refused,
  // although the identifier is short.
  if (stem.size() > kMaxStem) {
    return base::Errorf("too long for a file name ({} characters)", id.size());
  }
  return stem + ".json";
}

std::string EscapeURLSegment(const std::string& name) { return escaped(name, false); }

}  // namespace scrutel
