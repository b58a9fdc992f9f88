#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mime/attachment.h"

namespace examination {

// A detector error for one candidate attachment.
struct DetectorFailure {
  std::string fileName;
  base::Error error;
};

// What the walk and the detector found in one message, in the order they
// found it; the scanner logs and reports from it.
struct Examination {
  mime::HeaderSummary summary;
  std::string compactDate;         // the Date field for the compact line (see compactDate)
  std::vector<std::string> names;  // only when names are collected
  bool invoice = false;            // an attachment is an e-invoice
  std::vector<DetectorFailure> detectorFailures;
  // None when the walk ended normally or at the first match. Kept beside the
  // findings rather than making the whole a base::Result: the detector
  // failures met before the walk broke are still logged and reported after
  // it, and the error crosses the worker's pipe together with them.
  base::Error walkError;
  // Set by a full scan that read only the message's structure and found no
  // part that could be an invoice; then nothing else is filled.
  bool decidedByStructure = false;
};

// Walks a raw message and runs the detector on every candidate attachment.
// Without `collectNames` it stops at the first match.
Examination Examine(std::string_view message, bool collectNames);

// A message's Date field as local "YYYY-MM-DD HH:MM:SS", or the raw text
// when it is not an RFC 5322 date.
std::string CompactDate(std::string_view dateField);

}  // namespace examination
