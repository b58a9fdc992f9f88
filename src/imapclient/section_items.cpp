/*
 * Builds the part of a FETCH command that asks for message sections, along with a map from each
 * upper-cased name back to the caller's spelling.
 */
#include "imapclient/section_items.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "imapclient/client.h"

namespace imapclient {

namespace {

bool isPlainSection(std::string_view section) {
  // An empty name would make BODY[], which stands for the whole message.
  if (section.empty()) return false;
  for (char c : section) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.') return false;
  }
  return true;
}

}  // namespace

base::Result<SectionItems> MakeSectionItems(const std::vector<std::string>& sections) {
  if (sections.size() > Client::kMaxFetchSections) {
    return base::Error::New(
        fmt::format("{} sections, at most {}", sections.size(), Client::kMaxFetchSections));
  }
  SectionItems out;
  for (const std::string& section : sections) {
    if (!isPlainSection(section)) {
      return base::Error::New(fmt::format("bad section {}", base::Quote(section)));
    }
    // The map also weeds out repeats: "header" then "HEADER" adds one item, and the first spelling
    // is the one kept. The limit above counts repeats too.
    if (out.asked.emplace(base::AsciiUpper(section), section).second) {
      out.items += fmt::format(" BODY.PEEK[{}]", section);
    }
  }
  return out;
}

}  // namespace imapclient
