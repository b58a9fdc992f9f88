#include "imapclient/search.h"

#include <fmt/format.h>

#include "imapclient/client.h"
#include "imapclient/command.h"

namespace imapclient {

std::string formatSearchDate(const base::Time& t) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto civil = t.civil();
  return fmt::format("{}-{}-{:04d}", civil.day, kMonths[civil.month - 1], civil.year);
}

base::Result<commandLine> buildSearchCommand(const SearchCriteria& criteria) {
  for (const auto* text : {&criteria.Flag, &criteria.NotFlag, &criteria.Header}) {
    if (auto err = checkFlag(*text)) return err;
  }
  commandLine line;
  line.add("UID SEARCH");
  bool any = false;
  if (criteria.UIDAfter != 0) {
    line.add(fmt::format(" UID {}:*", static_cast<UID>(criteria.UIDAfter + 1)));
    any = true;
  }
  if (!criteria.Since.IsZero()) {
    line.add(" SINCE " + formatSearchDate(criteria.Since));
    any = true;
  }
  if (criteria.ModSeq != 0) {
    line.add(fmt::format(" MODSEQ {}", criteria.ModSeq));
    any = true;
  }
  if (!criteria.Flag.empty()) {
    line.add(" KEYWORD " + criteria.Flag);
    any = true;
  }
  if (!criteria.NotFlag.empty()) {
    line.add(" UNKEYWORD " + criteria.NotFlag);
    any = true;
  }
  if (!criteria.Header.empty()) {
    line.add(" HEADER " + criteria.Header + " ");
    if (auto err = line.addString(criteria.Value)) return err;
    any = true;
  }
  if (!any) line.add(" ALL");
  return line;
}

base::Result<std::vector<UID>> Client::SearchUIDs(const base::Context& ctx,
                                                  const SearchCriteria& criteria) {
  auto line = buildSearchCommand(criteria);
  if (!line.ok()) return base::Wrap("search", line.error());

  auto watch = conn_->withContext(ctx);
  std::string tag = conn_->nextTag();
  std::vector<UID> uids;
  auto done =
      runCommand(*conn_, ctx, tag, *line, {"search write", "search read"}, [&](const response& r) {
        if (auto found = parseSearchUIDs(r)) {
          uids.insert(uids.end(), found->begin(), found->end());
        }
        return base::Error();
      });
  if (!done.ok()) return done.error();
  if (auto err = checkStatus(*done)) return base::Wrap("search", err);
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
