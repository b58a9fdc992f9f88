/*
 * Decides from media type and file name whether a part is a candidate, and works out that file
 * name. Either test alone is enough, so a part typed application/octet-stream still counts when it
 * is named "a.PDF".
 */
#include "mime/candidate_rule.h"

#include "base/strings.h"
#include "mime/header_decode.h"

namespace mime {

namespace {

bool endsWithFold(std::string_view text, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() &&
         base::EqualFoldAscii(text.substr(text.size() - suffix.size()), suffix);
}

// The view points into the field's map, so it is valid only while the field lives.
std::string_view param(const MediaType& field, const std::string& name) {
  auto it = field.params.find(name);
  return it == field.params.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

bool IsCandidateMediaType(std::string_view mediaType) {
  return base::EqualFoldAscii(mediaType, "application/xml") ||
         base::EqualFoldAscii(mediaType, "text/xml") ||
         base::EqualFoldAscii(mediaType, "application/pdf");
}

bool IsCandidateFileName(std::string_view fileName) {
  return endsWithFold(fileName, ".xml") || endsWithFold(fileName, ".pdf");
}

bool IsCandidate(std::string_view mediaType, std::string_view fileName) {
  return IsCandidateMediaType(mediaType) || IsCandidateFileName(fileName);
}

std::string DecodeFileName(std::string_view value) { return DecodeHeader(value); }

std::string PartFileName(const MediaType& contentType, const MediaType& disposition) {
  std::string_view name = param(disposition, "filename");
  // An empty filename parameter also falls back to the name of the Content-Type.
  if (name.empty()) name = param(contentType, "name");
  return DecodeFileName(name);
}

}  // namespace mime
