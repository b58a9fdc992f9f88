#include "scanner/structure_decision.h"

#include <set>

#include "imapclient/client.h"
#include "imapclient/part_sections.h"
#include "scanner/part_header_rule.h"
#include "scanner/structure_rule.h"

namespace scanner {

StructureDecision DecideByStructure(const base::Context& ctx, imapclient::IMAPAPI& imap,
                                    std::span<const imapclient::UID> batch) {
  StructureDecision decision;
  decision.readWhole.assign(batch.size(), true);
  auto structures = imap.FetchStructures(ctx, batch);
  if (!structures.Ok()) {
    decision.withoutStructure = batch.size();
    return decision;
  }
  decision.structuresAnswered = true;
  // What the structure rules out is looked at once more in the raw header
  // fields of its parts, which the walk reads and a server may report
  // differently (a repeated Content-Type, a message split otherwise).
  std::vector<size_t> ruledOut;
  std::map<imapclient::UID, std::vector<std::string>> askedOf;
  std::set<std::string> sections;
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto found = structures->find(batch[i]);
    if (found == structures->end()) {
      ++decision.withoutStructure;
      continue;
    }
    if (MayHoldCandidate(found->second)) continue;
    std::vector<std::string> asked{"HEADER"};
    for (const std::string& part : imapclient::LeafSections(found->second))
      asked.push_back(part + ".MIME");
    sections.insert(asked.begin(), asked.end());
    askedOf[batch[i]] = std::move(asked);
    ruledOut.push_back(i);
  }
  if (ruledOut.empty() || sections.size() > imapclient::Client::kMaxFetchSections) return decision;
  std::vector<imapclient::UID> ruledOutUIDs;
  for (const size_t i : ruledOut) ruledOutUIDs.push_back(batch[i]);
  auto texts = imap.FetchSections(ctx, ruledOutUIDs,
                                  std::vector<std::string>(sections.begin(), sections.end()));
  if (!texts.Ok()) return decision;
  for (const size_t i : ruledOut) {
    const auto found = texts->find(batch[i]);
    if (found == texts->end() || HeadersMayHoldCandidate(askedOf[batch[i]], found->second))
      continue;
    decision.readWhole[i] = false;
    decision.headers[batch[i]] = found->second.at("HEADER");
  }
  return decision;
}

}  // namespace scanner
