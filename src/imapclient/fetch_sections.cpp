/*
 * Asks for chosen sections of several messages in one UID FETCH and gathers the texts by UID. Each
 * response is read whole, parsed and filtered down to the sections asked for, while a completeness
 * record notes which messages were read and which responses were not. Once the command has
 * succeeded, that record removes the messages with an unreadable response, so a caller gets no
 * entry for them instead of a partial one.
 */
#include <fmt/format.h>

#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/envelope.h"
#include "imapclient/fetch_completeness.h"
#include "imapclient/section_items.h"

namespace imapclient {

namespace {

// The headers of a message's parts are a few kilobytes; a response beyond
// this is read past and its message fetched whole.
constexpr uint64_t kMaxSectionsResponseBytes = 1 << 20;

}  // namespace

base::Result<std::map<UID, std::map<std::string, std::string>>> Client::FetchSections(
    const base::Context& ctx, const std::vector<UID>& uids,
    const std::vector<std::string>& sections) {
  std::map<UID, std::map<std::string, std::string>> texts;
  // With no UIDs or no sections there is nothing to ask for, so no command is sent.
  if (uids.empty() || sections.empty()) return texts;
  auto sectionItems = MakeSectionItems(sections);
  if (!sectionItems.Ok()) return base::Wrap("fetch sections", sectionItems.Err());
  const std::map<std::string, std::string>& asked = sectionItems->asked;
  const std::string items = "UID" + sectionItems->items;
  FetchCompleteness completeness;
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  CommandLine line;
  line.Add(fmt::format("UID FETCH {} ({})", FormatUIDSet(uids), items));
  auto done = RunCommand(*conn_, ctx, tag, line, {"fetch sections write", "fetch sections read"},
                         [&](const Response& r) -> base::Error {
                           // Comes before the check for FETCH because the rest of any response has
                           // to be taken off the connection, whatever its kind.
                           auto whole = ReadWholeResponse(*conn_, r, kMaxSectionsResponseBytes);
                           if (!whole.Ok()) return whole.Err();
                           if (!IsFetchResponse(r)) return {};
                           auto fetched =
                               *whole ? ParseSectionFetch(**whole)
                                      : base::Result<SectionFetch>(base::Error::New("too large"));
                           // An oversized or malformed response costs only its own message: it is
                           // noted, and the command reads on to its tagged completion.
                           if (!fetched.Ok()) {
                             completeness.Unreadable(r);
                             return {};
                           }
                           if (!fetched->uid) return {};
                           for (auto& [section, text] : fetched->sections) {
                             auto it = asked.find(section);
                             if (it == asked.end()) continue;  // not asked for: of no use
                             // Recorded only for a section that was asked for, so a flag change
                             // that carries a UID does not count as an answer.
                             completeness.Read(*fetched->uid, fetched->sequence);
                             // Filed under the name that `asked` maps to, not the server's
                             // spelling; a repeated section replaces the earlier text.
                             texts[*fetched->uid].insert_or_assign(it->second, std::move(text));
                           }
                           return {};
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("fetch sections", err);
  completeness.DropIncomplete(texts);
  return texts;
}

}  // namespace imapclient
