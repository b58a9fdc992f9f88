#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace imapclient {

// The BODY.PEEK items of a FETCH command that asks for header sections.
struct SectionItems {
  std::string items;  // " BODY.PEEK[HEADER] BODY.PEEK[1.MIME]", each section once
  // The server echoes a section in whatever case it likes: each section in
  // upper case, to the spelling the caller asked for.
  std::map<std::string, std::string> asked;
};

// Refuses more than Client::kMaxFetchSections sections and any section that
// is not letters, digits and dots, which could change the command's syntax.
base::Result<SectionItems> MakeSectionItems(const std::vector<std::string>& sections);

}  // namespace imapclient
