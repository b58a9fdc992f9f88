// The BODYSTRUCTURE parser and the rules that decide from a structure, and
// from the header blocks of its parts, whether a message must be fetched.
// The input is read as a bare BODYSTRUCTURE value, as a whole FETCH
// response of structures and as one of header sections, literals in place.
// The seeds are answers of real servers.
#include "imapclient/body_structure.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "imapclient/part_sections.h"
#include "mime/header_summary.h"
#include "scanner/part_header_rule.h"
#include "scanner/structure_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto structure = imapclient::ParseBodyStructure(text); structure.Ok()) {
    scanner::MayHoldCandidate(*structure);
    imapclient::LeafSections(*structure);
  }
  if (auto fetched = imapclient::ParseStructureFetch(text); fetched.Ok()) {
    // Every UID a response carries is a valid one.
    if (fetched->uid && *fetched->uid == 0) std::abort();
    if (fetched->structure) scanner::MayHoldCandidate(*fetched->structure);
  }
  if (auto sections = imapclient::ParseSectionFetch(text); sections.Ok()) {
    if (sections->uid && *sections->uid == 0) std::abort();
    std::vector<std::string> asked;
    for (const auto& [section, block] : sections->sections) {
      asked.push_back(section);
      mime::SummarizeHeader(block);
    }
    // Asked for exactly what came: only the blocks themselves decide.
    scanner::HeadersMayHoldCandidate(asked, sections->sections);
  }
  return 0;
}
