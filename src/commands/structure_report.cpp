/*
 * Estimates, without downloading a message, how many messages of a mailbox a full scan would read
 * whole. It searches for the UIDs, fetches their structures batch by batch and counts those the
 * scanner's rule cannot exclude. The outcome is one line of text, with a cross only when no batch
 * was answered. The mailbox name serves just that text, so the client must already have the
 * mailbox selected.
 */
#include "commands/structure_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <vector>

#include "base/quote.h"
#include "scanner/scan_read_ahead.h"
#include "scanner/structure_rule.h"

namespace commands {

base::Result<std::string> StructureReport(const base::Context& ctx, imapclient::Client& client,
                                          std::string_view mailbox, bool prefilterOn) {
  auto uids = client.SearchUIDs(ctx, imapclient::SearchCriteria{});
  if (!uids.Ok()) return uids.Err();
  const std::string name = base::Quote(mailbox);
  const std::string setting =
      prefilterOn ? "" : " (scanner.structure_prefilter is off: a full scan reads every message)";
  if (uids->empty()) return fmt::format("✓ mailbox {} holds no messages{}", name, setting);
  // In the batches a scan uses; a message without a readable structure is
  // read whole.
  size_t readWhole = 0;
  bool answered = false;
  const std::span<const imapclient::UID> all(*uids);
  for (size_t first = 0; first < all.size(); first += scanner::ScanReadAhead::kStructureBatch) {
    const auto batch =
        all.subspan(first, std::min(scanner::ScanReadAhead::kStructureBatch, all.size() - first));
    auto structures =
        client.FetchStructures(ctx, std::vector<imapclient::UID>(batch.begin(), batch.end()));
    // A failed batch does not end the report: its messages count as read whole and the next batch
    // is tried. One answered batch is enough for the tick.
    if (!structures.Ok()) {
      readWhole += batch.size();
      continue;
    }
    answered = true;
    for (const imapclient::UID uid : batch) {
      const auto found = structures->find(uid);
      // A UID missing from the answer has no structure to judge by, so it counts as read whole.
      if (found == structures->end() || scanner::MayHoldCandidate(found->second)) ++readWhole;
    }
  }
  if (!answered) {
    return fmt::format(
        "✗ mailbox {}: the server did not answer BODYSTRUCTURE — a full scan reads all {} "
        "messages whole{}",
        name, all.size(), setting);
  }
  return fmt::format(
      "✓ mailbox {}: the server answered BODYSTRUCTURE — by their structure a full scan reads "
      "{} of {} messages whole{}",
      name, readWhole, all.size(), setting);
}

}  // namespace commands
