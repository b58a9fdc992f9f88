/*
 * Examines one raw message for an e-invoice and gathers the findings in a single result. The walk
 * hands its parts to a callback, which asks the detector about each and records matches and
 * failures. A detector failure does not stop the walk. The compact date is made last, from the
 * summary the walk has filled.
 */
#include "examination/examination.h"

#include "mime/rfc5322_date.h"
#include "xrechnung/detector.h"

namespace examination {

namespace {

// Ends the walk at the first match when no names are being collected.
const base::Error errDone = base::Error::New("done");

}  // namespace

Examination Examine(std::string_view message, bool collectNames) {
  Examination out;
  const base::Error walkErr =
      mime::Walk(message, &out.summary,
                 [&](std::string_view fileName, std::string_view mediaType,
                     std::string_view content) -> base::Error {
                   // A part without a file name is listed by its media type.
                   if (collectNames)
                     out.names.emplace_back(fileName.empty() ? mediaType : fileName);
                   auto match = xrechnung::IsXRechnung(fileName, mediaType, content);
                   if (!match) {
                     out.detectorFailures.push_back({std::string(fileName), match.Err()});
                     return {};
                   }
                   if (*match) {
                     out.invoice = true;
                     if (!collectNames) return errDone;
                   }
                   return {};
                 });
  // errDone only signals the early stop after a match, so it is not reported as a failure.
  if (walkErr && !base::Is(walkErr, errDone)) out.walkError = walkErr;
  out.compactDate = CompactDate(out.summary.date);
  return out;
}

std::string CompactDate(std::string_view dateField) {
  if (auto t = mime::ParseRFC5322Date(dateField)) return base::FormatDateTime(t->Local());
  return std::string(dateField);
}

}  // namespace examination
