#pragma once

#include <string>
#include <vector>

#include "imapclient/body_structure.h"

namespace imapclient {

// The IMAP section numbers ("1", "2", "2.1", ...) of every part below the
// top of a multipart message, in order: each leaf, each nested multipart and
// each attached message, whose MIME headers ("2.1.MIME") the attachment walk
// reads. The parts inside an attached message are left out, as the walk
// takes such a message as one leaf. A single-part message has none: its
// Content-Type is in the message's own header ("HEADER"). Parts nested
// deeper than kMaxStructureDepth, which ParseBodyStructure never returns,
// are not listed.
std::vector<std::string> LeafSections(const BodyStructure& structure);

}  // namespace imapclient
