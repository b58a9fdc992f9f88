#include "imapclient/search.h"

#include <fmt/format.h>

#include "imapclient/client.h"
#include "imapclient/command.h"

namespace imapclient {

std::string FormatSearchDate(const base::Time& t) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto civil = t.Civil();
  return fmt::format("{}-{}-{:04d}", civil.day, kMonths[civil.month - 1], civil.year);
}

base::Result<CommandLine> BuildSearchCommand(const SearchCriteria& criteria) {
  // Each goes out as an atom; a header field name follows the same rule.
  for (const auto* text : {&criteria.Flag, &criteria.NotFlag, &criteria.Header}) {
    if (text->empty()) continue;
    if (auto err = CheckFlag(*text)) return err;
  }
  CommandLine line;
  line.Add("UID SEARCH");
  bool any = false;
  if (criteria.UIDAfter != 0) {
    line.Add(fmt::format(" UID {}:*", static_cast<UID>(criteria.UIDAfter + 1)));
    any = true;
  }
  if (!criteria.Since.IsZero()) {
    line.Add(" SINCE " + FormatSearchDate(criteria.Since));
    any = true;
  }
  if (criteria.ModSeq != 0) {
    line.Add(fmt::format(" MODSEQ {}", criteria.ModSeq));
    any = true;
  }
  if (!criteria.Flag.empty()) {
    line.Add(" KEYWORD " + criteria.Flag);
    any = true;
  }
  if (!criteria.NotFlag.empty()) {
    line.Add(" UNKEYWORD " + criteria.NotFlag);
    any = true;
  }
  if (!criteria.Header.empty()) {
    line.Add(" HEADER " + criteria.Header + " ");
    if (auto err = line.AddString(criteria.Value)) return err;
    any = true;
  }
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
        if (auto found = ParseSearchUIDs(r)) {
          uids.insert(uids.end(), found->begin(), found->end());
        }
        return base::Error();
      });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("search", err);
  if (criteria.UIDAfter != 0) {
    // "n:*" always matches the highest UID, even one below n.
    std::vector<UID> above;
    for (UID uid : uids) {
      if (uid > criteria.UIDAfter) above.push_back(uid);
    }
    return above;
  }
  return uids;
}

}  // namespace imapclient
