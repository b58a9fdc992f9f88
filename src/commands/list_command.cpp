#include "commands/list_command.h"

#include <fmt/format.h>

#include "base/ignore.h"
#include "base/quote.h"
#include "base/writer.h"
#include "commands/for_each_mailbox.h"
#include "mime/header_decode.h"
#include "scanner/scanner.h"

namespace commands {

namespace {

// The line of one message; `mailbox` is empty when only one mailbox is configured.
std::string listLine(const imapclient::MessageInfo& info, const std::string& mailbox) {
  // A message without a readable date shows the zero time rather than a
  // made-up local one.
  const std::string date =
      info.Date.IsZero() ? "0001-01-01 00:00:00" : base::FormatDateTime(info.Date.Local());
  const std::string flags =
      info.Flags.empty() ? "" : fmt::format("[{}]", fmt::join(info.Flags, " "));
  // Encoded words decoded for reading; what the sender wrote can neither
  // break the line nor reach the terminal as control sequences.
  return scanner::FormatCompact(
      std::to_string(info.UID), date, base::Escaped(mailbox), base::Escaped(info.From),
      base::Escaped(mime::DecodeHeader(info.Subject)), "", base::Escaped(flags));
}

}  // namespace

int RunList(const base::Context& ctx, const config::Config& cfg, const logging::Logger& logger,
            const base::Time& since, bool debugIMAP, bool exposeCredentials) {
  const bool several = cfg.IMAP.Mailboxes.size() > 1;
  return ForEachMailbox(
      ctx, cfg, logger, debugIMAP, exposeCredentials,
      [&](const std::string& mailbox, imapclient::Client& client) -> std::optional<MailboxFailure> {
        imapclient::SearchCriteria criteria;
        criteria.Since = since;
        auto uids = client.SearchUIDs(ctx, criteria);
        if (!uids) return MailboxFailure{"search uids", {logging::Err(uids.Err())}};

        std::vector<imapclient::MessageInfo> infos;
        if (!uids->empty()) {
          auto fetched = client.FetchEnvelopes(ctx, *uids);
          if (!fetched) return MailboxFailure{"fetch envelopes", {logging::Err(fetched.Err())}};
          infos = std::move(*fetched);
        }

        std::string out;
        for (const auto& info : infos) out += listLine(info, several ? mailbox : "") + "\n";
        base::Ignore(base::Stdout().Write(out),
                     "the listing goes to standard output; when that fails there is nowhere "
                     "else to show it or report it");
        return std::nullopt;
      });
}

}  // namespace commands
