#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "imapclient/imap_api.h"
#include "imapclient/types.h"

namespace scanner {

// Which messages of a batch must be read whole, decided from their
// structures and the header blocks of their parts, without reading them.
struct StructureDecision {
  std::vector<bool> readWhole;  // one per UID of the batch, in its order
  // The top-level header block of every message not to be read whole.
  std::map<imapclient::UID, std::string> headers;
  bool structuresAnswered = false;  // the server answered the structure fetch
  size_t withoutStructure = 0;      // read whole for want of a readable structure
};

// Reads the structures of `batch` and rules out each message that
// MayHoldCandidate rules out and whose part headers HeadersMayHoldCandidate
// rules out as well. Whatever fails or is not understood leaves the message
// to be read whole.
StructureDecision DecideByStructure(const base::Context& ctx, imapclient::IMAPAPI& imap,
                                    std::span<const imapclient::UID> batch);

}  // namespace scanner
