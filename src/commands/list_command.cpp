#include "commands/list_command.h"

#include <fmt/format.h>

#include <set>

#include "base/ignore.h"
#include "base/quote.h"
#include "base/writer.h"
#include "commands/for_each_mailbox.h"
#include "mime/header_decode.h"
#include "scanner/folder_contents.h"
#include "scanner/scanner.h"

namespace commands {

namespace {

// The line of one message; `mailbox` is empty when only one mailbox is
// configured, `inFolder` names the folder of copy and move when it holds the
// message.
std::string listLine(const imapclient::MessageInfo& info, const std::string& mailbox,
                     const std::string& inFolder) {
  // A message without a readable date shows the zero time rather than a
  // made-up local one.
  const std::string date =
      info.date.IsZero() ? "0001-01-01 00:00:00" : base::FormatDateTime(info.date.Local());
  std::string flags = info.flags.empty() ? "" : fmt::format("[{}]", fmt::join(info.flags, " "));
  if (!inFolder.empty()) flags += fmt::format("{}in {}", flags.empty() ? "" : " ", inFolder);
  // Encoded words decoded for reading; what the sender wrote can neither
  // break the line nor reach the terminal as control sequences.
  return scanner::FormatCompact(
      std::to_string(info.uid), date, base::Escaped(mailbox), base::Escaped(info.from),
      base::Escaped(mime::DecodeHeader(info.subject)), "", base::Escaped(flags));
}

// Of copy and move: what the folder holds (nothing when it does not exist
// yet), read before the mailbox is selected again.
base::Error readFolder(const base::Context& ctx, const config::Config& cfg,
                       imapclient::Client& client, const std::string& mailbox,
                       scanner::FolderContents& contents) {
  auto exists = client.MailboxExists(ctx, cfg.scanner.actionFolder);
  if (!exists) return exists.Err();
  if (!*exists) return {};
  auto listed = client.FolderInventory(ctx, cfg.scanner.actionFolder);
  auto selected = client.Select(ctx, mailbox, false);
  if (!listed) return listed.Err();
  if (!selected) return selected.Err();
  contents.AddAll(*listed);
  return {};
}

}  // namespace

int RunList(const base::Context& ctx, const config::Config& cfg, const logging::Logger& logger,
            const base::Time& since, bool debugIMAP, bool exposeCredentials) {
  const bool several = cfg.imap.mailboxes.size() > 1;
  return ForEachMailbox(
      ctx, cfg, logger, debugIMAP, exposeCredentials,
      [&](const std::string& mailbox, imapclient::Client& client) -> std::optional<MailboxFailure> {
        imapclient::SearchCriteria criteria;
        criteria.since = since;
        auto uids = client.SearchUIDs(ctx, criteria);
        if (!uids) return MailboxFailure{"search uids", {logging::Err(uids.Err())}};

        std::vector<imapclient::MessageInfo> infos;
        if (!uids->empty()) {
          auto fetched = client.FetchEnvelopes(ctx, *uids);
          if (!fetched) return MailboxFailure{"fetch envelopes", {logging::Err(fetched.Err())}};
          infos = std::move(*fetched);
        }

        // With copy and move a message the folder holds says so, as the
        // service would tell it (Message-ID, else size and date).
        std::set<imapclient::UID> held;
        if (cfg.scanner.invoiceAction != config::Action::kKeyword && !uids->empty()) {
          scanner::FolderContents contents;
          if (auto err = readFolder(ctx, cfg, client, mailbox, contents))
            return MailboxFailure{"read the folder", {logging::Err(err)}};
          auto described = client.DescribeUIDs(ctx, *uids);
          if (!described)
            return MailboxFailure{"describe messages", {logging::Err(described.Err())}};
          for (const auto& message : *described) {
            if (contents.Holds(message)) held.insert(message.uid);
          }
        }

        std::string out;
        for (const auto& info : infos) {
          out += listLine(info, several ? mailbox : "",
                          held.count(info.uid) > 0 ? cfg.scanner.actionFolder : "") +
                 "\n";
        }
        base::Ignore(base::Stdout().Write(out),
                     "the listing goes to standard output; when that fails there is nowhere "
                     "else to show it or report it");
        return std::nullopt;
      });
}

}  // namespace commands
