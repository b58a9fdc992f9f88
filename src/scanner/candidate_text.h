#pragma once

#include <vector>

#include "imapclient/body_structure.h"

namespace scanner {

// Whether a Content-Type or Content-Disposition parameter list, given as
// sent (attribute and unquoted value, nothing decoded), may give its part a
// candidate file name (mime::IsCandidateFileName) under any plausible
// reading of a "name" or "filename" parameter: each value as sent, each
// RFC 2231 parameter's pieces joined with their character set and without
// it (bytes as they are, for an unknown character set or bytes not valid in
// it), and each of these with its RFC 2047 encoded words decoded. Both names
// count in both fields, whichever the walk would take.
bool ParamsMayNameCandidate(const std::vector<imapclient::BodyParam>& params);

}  // namespace scanner
