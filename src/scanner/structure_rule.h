#pragma once

#include "imapclient/body_structure.h"

namespace scanner {

// Whether a message whose structure the server reports may hold a part that
// the attachment walk (mime::Walk) hands on as a candidate, so that its body
// must be fetched. It applies the walk's rule (mime/candidate_rule.h) to the
// server's view of each leaf: its media type, and every plausible reading of
// the "name" and "filename" parameters of its Content-Type and
// Content-Disposition (ParamsMayNameCandidate). False only when every leaf
// is plainly no candidate. A leaf whose disposition the server did not
// report is kept: the walk may find the file name there. So is a multipart
// without parts. An attached message is judged as one leaf, and is kept as
// well when anything the server reports inside it looks like a candidate.
bool MayHoldCandidate(const imapclient::BodyStructure& structure);

}  // namespace scanner
