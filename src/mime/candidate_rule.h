#pragma once

#include <string>
#include <string_view>

#include "mime/media_type.h"

namespace mime {

// What makes a MIME part an invoice candidate: the one rule by which the
// attachment walk hands parts on, and which a full scan applies to what a
// server reports before it downloads a message.
//
// A part is a candidate when its media type is exactly application/xml,
// text/xml or application/pdf, or its file name ends in ".xml" or ".pdf";
// letter case never matters. Anything else is no candidate, however much
// XML or PDF its type mentions (application/vnd.openxmlformats-...,
// image/svg+xml) or its name holds before the end ("rechnung.xml.docx").

// `mediaType` is the bare "type/subtype", without parameters.
bool IsCandidateMediaType(std::string_view mediaType);

// `fileName` as the part goes by it, decoded (see PartFileName).
bool IsCandidateFileName(std::string_view fileName);

bool IsCandidate(std::string_view mediaType, std::string_view fileName);

// A file name parameter's value with its RFC 2047 encoded words decoded:
// many mail programs encode names so, though RFC 2231 is the standard for
// parameters. A value that does not decode stays as it is.
std::string DecodeFileName(std::string_view value);

// The file name of a part: the "filename" of its Content-Disposition, else
// the "name" of its Content-Type (RFC 2231 pieces joined by
// ParseMediaType), decoded. Empty when it has none.
std::string PartFileName(const MediaType& contentType, const MediaType& disposition);

}  // namespace mime
