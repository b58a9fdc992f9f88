#pragma once

#include "imapclient/body_structure.h"

namespace scanner {

// Whether a message whose structure the server reports may hold a part that
// the attachment walk (mime::Walk) hands on as a candidate, so that its body
// must be fetched. False only when every leaf is plainly no candidate: its
// media type and subtype mention neither XML nor PDF, and no value of its
// Content-Type and Content-Disposition parameters does, taken as sent, with
// RFC 2231 pieces joined and with RFC 2047 encoded words decoded. A leaf
// whose disposition the server did not report is kept: the walk may find the
// file name there. An attached message is judged as one leaf, and is kept as
// well when anything the server reports inside it looks like a candidate.
bool MayHoldCandidate(const imapclient::BodyStructure& structure);

}  // namespace scanner
