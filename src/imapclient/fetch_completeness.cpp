/*
 * Recognises FETCH responses and records the unreadable ones by sequence number, which ParseLine
 * leaves in the status field.
 */
#include "imapclient/fetch_completeness.h"

#include "base/strings.h"

namespace imapclient {

bool IsFetchResponse(const Response& r) {
  return IsUntagged(r) && base::StartsWithFoldAscii(r.rest, "FETCH ");
}

void FetchCompleteness::Unreadable(const Response& r) {
  if (auto sequence = ParseUint32(r.status)) {
    unreadable_.insert(*sequence);
  } else {
    unreadableUnknown_ = true;
  }
}

}  // namespace imapclient
