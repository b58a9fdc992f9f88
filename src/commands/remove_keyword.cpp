#include "commands/remove_keyword.h"

#include <fmt/format.h>

#include "base/ignore.h"
#include "base/quote.h"
#include "base/writer.h"
#include "service/connect_mailbox.h"

namespace commands {

int RunRemoveKeywords(const base::Context& ctx, const config::Config& cfg,
                      const logging::Logger& logger, const std::vector<std::string>& keywords,
                      bool debugIMAP, bool exposeCredentials) {
  const bool several = cfg.IMAP.Mailboxes.size() > 1;
  for (const auto& mailbox : cfg.IMAP.Mailboxes) {
    auto connected = service::ConnectMailbox(ctx, cfg, mailbox, debugIMAP, exposeCredentials);
    if (!connected) {
      logger.Error("connect", {logging::String("mailbox", mailbox), logging::Err(connected.Err())});
      return 1;
    }
    imapclient::Client& client = connected->client;

    for (const auto& keyword : keywords) {
      imapclient::SearchCriteria criteria;
      criteria.Flag = keyword;
      auto uids = client.SearchUIDs(ctx, criteria);
      if (!uids) {
        base::Ignore(client.Close(),
                     "the search's error is the one reported; the connection is "
                     "given up either way");
        logger.Error("search flagged",
                     {logging::String("mailbox", mailbox), logging::String("keyword", keyword),
                      logging::Err(uids.Err())});
        return 1;
      }
      for (imapclient::UID uid : *uids) {
        if (auto err = client.Store(ctx, uid, imapclient::FlagRemove, {keyword})) {
          logger.Warn("remove keyword", {logging::String("mailbox", mailbox),
                                         logging::Uint("uid", uid), logging::Err(err)});
        }
      }
      // The count is of the messages found, including those whose removal failed.
      const std::string summary =
          fmt::format("removed {} from {} messages\n", base::Quote(keyword), uids->size());
      base::Ignore(base::Stdout().Write(several ? mailbox + ": " + summary : summary),
                   "the summary is only a count of what was done; when standard output fails "
                   "there is nowhere else to show it");
    }
    base::Ignore(client.Close(),
                 "the keywords are removed; a failed logout or close undoes none of it");
  }
  return 0;
}

}  // namespace commands
