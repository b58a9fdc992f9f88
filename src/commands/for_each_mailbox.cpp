/*
 * Runs a command's work over the configured mailboxes in order, with one connection open at a
 * time. The token keeper is made once and shared, while each mailbox gets its own connection. The
 * first failure ends the loop: work on earlier mailboxes stands and later ones are not touched.
 */
#include "commands/for_each_mailbox.h"

#include "base/ignore.h"
#include "session/connect_mailbox.h"
#include "session/sign_in.h"

namespace commands {

int ForEachMailbox(const base::Context& ctx, const config::Config& cfg,
                   const logging::Logger& logger, bool debugIMAP, bool exposeCredentials,
                   const MailboxWork& work) {
  // One access token serves every mailbox.
  auto tokens = session::NewTokenKeeper(cfg, logger);
  if (!tokens) {
    logger.Error("oauth2 sign-in", {logging::Err(tokens.Err())});
    return 1;
  }
  for (const auto& mailbox : cfg.imap.mailboxes) {
    auto connected =
        session::ConnectMailbox(ctx, cfg, mailbox, debugIMAP, exposeCredentials, *tokens);
    if (!connected) {
      logger.Error("connect", {logging::String("mailbox", mailbox), logging::Err(connected.Err())});
      return 1;
    }
    // Belongs to the connection object, which is destroyed at the end of this pass, so the work
    // must not keep the reference.
    imapclient::Client& client = connected->client;
    std::optional<MailboxFailure> failure = work(mailbox, client);
    if (failure) {
      base::Ignore(client.Close(),
                   "the work's error is the one reported; the connection is given up either way");
      std::vector<logging::Attr> attrs = {logging::String("mailbox", mailbox)};
      attrs.insert(attrs.end(), failure->attrs.begin(), failure->attrs.end());
      logger.Error(failure->message, std::move(attrs));
      return 1;
    }
    base::Ignore(client.Close(),
                 "the mailbox's work is done; a failed logout or close undoes none of it");
  }
  return 0;
}

}  // namespace commands
