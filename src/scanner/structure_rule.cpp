#include "scanner/structure_rule.h"

#include <string>
#include <vector>

#include "mime/candidate_rule.h"
#include "scanner/candidate_text.h"

namespace scanner {

namespace {

using imapclient::BodyStructure;

// A single part, judged by what the walk looks at: its media type and the
// file name from its Content-Disposition or Content-Type parameters.
bool leafMayBeCandidate(const BodyStructure& part) {
  // The walk may take the file name from a disposition the server did not
  // report.
  if (!part.dispositionSent) return true;
  if (mime::IsCandidateMediaType(part.type + "/" + part.subtype)) return true;
  if (ParamsMayNameCandidate(part.params)) return true;
  return part.disposition && ParamsMayNameCandidate(part.disposition->params);
}

}  // namespace

bool MayHoldCandidate(const BodyStructure& structure) {
  // Depth first without recursion: the tree may come from anywhere.
  std::vector<const BodyStructure*> pending{&structure};
  while (!pending.empty()) {
    const BodyStructure* part = pending.back();
    pending.pop_back();
    if (part->kind == BodyStructure::Kind::kMultipart) {
      // A multipart without parts is no structure the walk would agree on.
      if (part->parts.empty()) return true;
      for (const BodyStructure& child : part->parts) pending.push_back(&child);
      continue;
    }
    if (leafMayBeCandidate(*part)) return true;
    // The attached message's own parts: the walk does not look inside, but
    // what looks like an invoice there is worth the fetch.
    for (const BodyStructure& inner : part->parts) pending.push_back(&inner);
  }
  return false;
}

}  // namespace scanner
