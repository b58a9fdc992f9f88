// The BODYSTRUCTURE parser and the rule that decides from a structure
// whether a message must be fetched. The input is read both as a bare
// BODYSTRUCTURE value and as a whole FETCH response, literals in place.
#include "imapclient/body_structure.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scanner/structure_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto structure = imapclient::ParseBodyStructure(text); structure.Ok()) {
    scanner::MayHoldCandidate(*structure);
  }
  if (auto fetched = imapclient::ParseStructureFetch(text); fetched.Ok()) {
    // Every UID a response carries is a valid one.
    if (fetched->uid && *fetched->uid == 0) std::abort();
    if (fetched->structure) scanner::MayHoldCandidate(*fetched->structure);
  }
  return 0;
}
