/*
 * Turns the configuration and options into a signed-in IMAP connection with a scanner on top, and
 * ends both when the loop is over. Connect runs in stages (examiner, dial, keeper, login,
 * scanner), and a failing stage returns at once with the mailbox and step in its error. What was
 * built by then stays in the members, so the destructor cleans up after a partial Connect too.
 */
#include "service/mailbox_wiring.h"

#include <fmt/format.h>

#include "base/ignore.h"
#include "imapclient/client.h"
#include "imapclient/prefetching_api.h"
#include "service/info_message.h"
#include "session/connect_mailbox.h"

namespace service {

namespace {

scanner::Action scannerAction(config::Action action) {
  switch (action) {
    case config::Action::kCopy:
      return scanner::Action::kCopy;
    case config::Action::kMove:
      return scanner::Action::kMove;
    case config::Action::kKeyword:
      // Leaves the switch for the return below, which also catches a value outside the enum.
      break;
  }
  return scanner::Action::kKeyword;
}

}  // namespace

MailboxWiring::MailboxWiring(const base::Context& ctx, const std::string& mailbox,
                             const logging::Logger& logger, bool preview)
    : mailbox_(mailbox),
      log_(logger.With({logging::String("mailbox", mailbox)})),
      heartbeat_(ctx, log_, accumulator_, preview) {}

MailboxWiring::~MailboxWiring() {
  // Null when Connect was not called or ended before the dial succeeded; after a failed login it
  // is set, so that connection is closed too.
  if (keeper_) {
    base::Ignore(keeper_->WithClient([](imapclient::Client& client) { return client.Close(); }),
                 "the loop is over; the connection is given up whatever the logout's outcome");
  }
  heartbeat_.Stop();
}

// For mailbox INBOX and step "dial" the added text is "[INBOX] dial".
base::Error MailboxWiring::Fail(std::string_view step, const base::Error& err) const {
  return base::Wrap(fmt::format("[{}] {}", mailbox_, step), err);
}

base::Error MailboxWiring::Connect(const base::Context& ctx, const config::Config& cfg,
                                   const Options& opts, bool color, ServiceReadiness& readiness) {
  const imapclient::Config imapCfg = session::IMAPConfigFor(
      cfg, mailbox_, opts.debugIMAP, opts.exposeCredentials, transcript_, opts.tokens);

  // Untrusted attachments are parsed in a worker process with resource limits.
  auto examiner = opts.newExaminer();
  if (!examiner) return Fail("examination worker", examiner.Err());
  examiner_ = std::move(*examiner);

  readiness.Status("connecting to " + mailbox_);
  auto dialed = imapclient::Client::Dial(ctx, imapCfg);
  if (!dialed) return Fail("dial", dialed.Err());
  // The scanner reads ahead during a full scan, and keeps its connection.
  keeper_ = std::make_unique<ConnectionKeeper>(
      std::move(*dialed),
      [](imapclient::Client& client) {
        return std::make_unique<imapclient::PrefetchingAPI>(client);
      },
      log_, accumulator_);
  if (auto err =
          keeper_->WithClient([&](imapclient::Client& client) { return client.SignIn(ctx); })) {
    return Fail("login", err);
  }
  log_.Info("connected to imap");

  scanner::Settings settings;
  // The scanner gets raw pointers to the keeper, folder contents, reporter and examiner. These
  // members are declared before scanner_, so they are destroyed after it; keep that order.
  settings.imap = keeper_.get();
  settings.keyword = cfg.scanner.keyword;
  settings.action = scannerAction(cfg.scanner.invoiceAction);
  settings.folder = cfg.scanner.actionFolder;
  settings.folderContents = &folderContents_;
  settings.logger = log_;
  settings.dryRun = !opts.apply;
  settings.verbose = opts.verbose;
  settings.styled = color;
  settings.since = opts.since;
  settings.mailbox = mailbox_;
  // One configured mailbox gives false, two give true.
  settings.multiMailbox = cfg.imap.mailboxes.size() > 1;
  settings.debugScan = opts.debugScan;
  settings.structureFirst = cfg.scanner.structurePrefilter;
  settings.reporter = &reporter_;
  settings.messageExaminer = examiner_.get();
  settings.isOwnMessage = IsInfoMessage;
  // Comes last, so scanner_ stays empty after any failure above, and Scanner() dereferences it
  // unchecked.
  scanner_.emplace(scanner::Scanner::New(settings));
  return {};
}

}  // namespace service
