#pragma once

#include <map>
#include <string>
#include <vector>

namespace scanner {

// A second look at a message that MayHoldCandidate rules out, for where a
// server's structure and the attachment walk may disagree: a part that
// repeats its Content-Type or Content-Disposition field (servers report the
// first or the last, the walk reads the first), or a message split
// differently. `texts` holds header blocks by section ("HEADER", "1.MIME"),
// as Client::FetchSections returns them for the sections in `asked`.
//
// True when any Content-Type or Content-Disposition field, every instance
// of it in any block, may make its part a candidate by the walk's rule
// (mime/candidate_rule.h): a Content-Type with a candidate media type, or a
// "name" or "filename" parameter that is a candidate file name read the way
// the walk reads it or in any reading ParamsMayNameCandidate tries. True as
// well when a section of `asked` has no text or a block cannot be read as a
// header, since then nothing is known.
bool HeadersMayHoldCandidate(const std::vector<std::string>& asked,
                             const std::map<std::string, std::string>& texts);

}  // namespace scanner
