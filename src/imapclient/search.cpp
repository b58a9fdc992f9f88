/*
 * Turns search criteria into one UID SEARCH command, runs it and gathers the UIDs the server
 * returns. The flags and the header name are checked before any text is built, and a command that
 * cannot be built is never sent. What the server matches beyond the UID bound is filtered out
 * afterwards.
 */
#include "imapclient/search.h"

#include <fmt/format.h>

#include "imapclient/client.h"
#include "imapclient/command.h"

namespace imapclient {

std::string FormatSearchDate(const base::Time& t) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The month counts from 1 and the table from 0, so March, 3, reads entry 2.
  auto civil = t.Civil();
  return fmt::format("{}-{}-{:04d}", civil.day, kMonths[civil.month - 1], civil.year);
}

base::Result<CommandLine> BuildSearchCommand(const SearchCriteria& criteria) {
  // Each goes out as an atom; a header field name follows the same rule.
  for (const auto* text : {&criteria.flag, &criteria.notFlag, &criteria.header}) {
    if (text->empty()) continue;
    if (auto err = CheckFlag(*text)) return err;
  }
  CommandLine line;
  line.Add("UID SEARCH");
  bool any = false;
  if (criteria.uidAfter != 0) {
    // The bound is exclusive and an IMAP range inclusive: uidAfter 41 asks for 42:*.
    line.Add(fmt::format(" UID {}:*", static_cast<UID>(criteria.uidAfter + 1)));
    any = true;
  }
  if (!criteria.since.IsZero()) {
    line.Add(" SINCE " + FormatSearchDate(criteria.since));
    any = true;
  }
  if (criteria.modSeq != 0) {
    line.Add(fmt::format(" MODSEQ {}", criteria.modSeq));
    any = true;
  }
  if (!criteria.flag.empty()) {
    line.Add(" KEYWORD " + criteria.flag);
    any = true;
  }
  if (!criteria.notFlag.empty()) {
    line.Add(" UNKEYWORD " + criteria.notFlag);
    any = true;
  }
  if (!criteria.header.empty()) {
    // The value goes through AddString because, unlike the names checked above, it may be free
    // text. It is looked at only when a header name is set.
    line.Add(" HEADER " + criteria.header + " ");
    if (auto err = line.AddString(criteria.value)) return err;
    any = true;
  }
  // SEARCH needs at least one key, so empty criteria ask for every message.
  if (!any) line.Add(" ALL");
  return line;
}

base::Result<std::vector<UID>> Client::SearchUIDs(const base::Context& ctx,
                                                  const SearchCriteria& criteria) {
  auto line = BuildSearchCommand(criteria);
  if (!line.Ok()) return base::Wrap("search", line.Err());

  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  std::vector<UID> uids;
  auto done =
      RunCommand(*conn_, ctx, tag, *line, {"search write", "search read"}, [&](const Response& r) {
        // Matches may be spread over several responses, so they are appended in the order they
        // come, neither sorted nor stripped of duplicates. Responses that are no search result are
        // passed over.
        if (auto found = ParseSearchUIDs(r)) {
          uids.insert(uids.end(), found->begin(), found->end());
        }
        return base::Error();
      });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("search", err);
  // With uidAfter 50 and a highest UID of 40, the range 51:* still returns 40, which is dropped
  // here.
  if (criteria.uidAfter != 0) {
    // "n:*" always matches the highest UID, even one below n.
    std::vector<UID> above;
    for (UID uid : uids) {
      if (uid > criteria.uidAfter) above.push_back(uid);
    }
    return above;
  }
  return uids;
}

}  // namespace imapclient
