/*
 * Takes keywords off messages through ForEachMailbox, which supplies a connected client for each
 * mailbox and turns a returned failure into exit status 1. For each keyword the callback searches
 * for the messages that carry it, removes it from them one by one and prints a count.
 */
#include "commands/remove_keyword.h"

#include <fmt/format.h>

#include "base/ignore.h"
#include "base/quote.h"
#include "base/writer.h"
#include "commands/for_each_mailbox.h"

namespace commands {

int RunRemoveKeywords(const base::Context& ctx, const config::Config& cfg,
                      const logging::Logger& logger, const std::vector<std::string>& keywords,
                      bool debugIMAP, bool exposeCredentials) {
  const bool several = cfg.imap.mailboxes.size() > 1;
  return ForEachMailbox(
      ctx, cfg, logger, debugIMAP, exposeCredentials,
      [&](const std::string& mailbox, imapclient::Client& client) -> std::optional<MailboxFailure> {
        for (const auto& keyword : keywords) {
          // Made afresh for each keyword, so that one search does not inherit the flag of the one
          // before.
          imapclient::SearchCriteria criteria;
          criteria.flag = keyword;
          auto uids = client.SearchUIDs(ctx, criteria);
          if (!uids) {
            return MailboxFailure{"search flagged",
                                  {logging::String("keyword", keyword), logging::Err(uids.Err())}};
          }
          // An empty result skips this loop and still prints a summary, with a count of 0.
          for (imapclient::UID uid : *uids) {
            // Storing one UID at a time lets a failed removal be logged with its UID while the
            // others go on. Such failures alone leave the exit status at 0.
            if (auto err = client.Store(ctx, uid, imapclient::kFlagRemove, {keyword})) {
              logger.Warn("remove keyword", {logging::String("mailbox", mailbox),
                                             logging::Uint("uid", uid), logging::Err(err)});
            }
          }
          // The count is of the messages found, including those whose removal failed.
          const std::string summary =
              fmt::format("removed {} from {} messages\n", base::Quote(keyword), uids->size());
          base::Ignore(base::Stdout().Write(several ? mailbox + ": " + summary : summary),
                       "the summary is only a count of what was done; when standard output "
                       "fails there is nowhere else to show it");
        }
        return std::nullopt;
      });
}

}  // namespace commands
