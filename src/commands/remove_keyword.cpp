#include "commands/remove_keyword.h"

#include <fmt/format.h>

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
        (void)client.Close();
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
      (void)base::Stdout().Write(several ? mailbox + ": " + summary : summary);
    }
    (void)client.Close();
  }
  return 0;
}

}  // namespace commands
