#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "base/heap.h"
#include "base/ignore.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "imapclient/client.h"
#include "imapclient/parser.h"
#include "imapclient/prefetching_api.h"
#include "imapclient/trunc_writer.h"
#include "scanner/scanner.h"
#include "service/activity.h"
#include "service/connection_keeper.h"
#include "service/heartbeat.h"
#include "service/info_message.h"
#include "service/supervisor.h"
#include "session/connect_mailbox.h"

namespace service {

namespace {

using namespace std::chrono_literals;
using imapclient::UID;

constexpr auto kIdleWait = 28min;
constexpr auto kHeartbeatInterval = 1h;

std::vector<std::string> uidTexts(const std::vector<UID>& uids) {
  std::vector<std::string> out;
  out.reserve(uids.size());
  for (UID uid : uids) out.push_back(std::to_string(uid));
  return out;
}

// Everything one mailbox loop owns, released in reverse order on every way out.
//
// The resume point's last UID only ever passes messages that were handled:
// examined (and acted on, or put on the retry list), or known to be gone or to
// be the info message. Every scan, reconnect and announcement of new mail is
// followed by a search above it, so nothing that arrives meanwhile waits for
// the next message.
class MailboxLoop {
 public:
  MailboxLoop(const base::Context& ctx, const config::Config& cfg, const std::string& mailbox,
              state::State resume, const logging::Logger& logger, bool color, SharedStates& states,
              const Options& opts, ServiceReadiness& readiness)
      : ctx_(ctx),
        cfg_(cfg),
        mailbox_(mailbox),
        r_(std::move(resume)),
        log_(logger.With({logging::String("mailbox", mailbox)})),
        color_(color),
        states_(states),
        opts_(opts),
        readiness_(readiness),
        ticker_(kHeartbeatInterval) {}

  ~MailboxLoop() {
    if (client_) {
      base::Ignore(client_->Close(),
                   "the loop is over; the connection is given up whatever the logout's outcome");
    }
    if (stopHeartbeat_) stopHeartbeat_();
    heartbeat_.reset();  // waits for the heartbeat task
    ticker_.Stop();
  }

  base::Error Run();

 private:
  enum class CatchUp { Done, Stopped, MailboxReplaced };

  base::Error fail(std::string_view step, const base::Error& err) {
    return base::Wrap(fmt::format("[{}] {}", mailbox_, step), err);
  }
  // Changes the loop's resume point and publishes it for the next save.
  void setResume(const std::function<void(state::State&)>& change) {
    change(r_);
    states_.Publish(mailbox_, r_);
  }
  base::Error refuseUnusable(const imapclient::MailboxInfo& selected);
  // Stops the mailbox for `reason`, which the log says plainly.
  base::Error notWatched(const std::string& reason);
  // Of copy and move, before the mailbox is selected: in apply mode the
  // folder is created where missing, and a move the server cannot do is
  // refused; then what the folder holds is read.
  base::Error prepareFolder(bool offersMove, bool offersUIDPlus);
  // Reads the folder again and selects the mailbox again: after a reconnect,
  // with the client to itself.
  base::Error rereadFolder(const base::Context& ctx);
  bool copiesOrMoves() const { return cfg_.Scanner.InvoiceAction != config::Action::kKeyword; }
  base::Error synchronize(bool atStart);
  // `own` receives the info messages the scan saw.
  base::Error fullScan(const imapclient::MailboxInfo& selected, scanner::OwnMessages& own);
  // `seen`: the info messages a full scan just saw, so that none is searched for.
  base::Error infoMessageStep(const scanner::OwnMessages& seen);
  CatchUp catchUp(std::string_view source, bool announce);
  CatchUp catchUpAhead(const std::vector<UID>& fresh, const std::vector<UID>& found,
                       std::string_view source, uint32_t validity);
  // New messages at start-up from which they are read ahead, structure
  // first, as in the full scan; fewer are read one by one.
  static constexpr size_t kReadAheadFrom = 20;
  void keepForRetry();
  void retryActions();
  base::Error waitForMail();
  base::Error reconnect(std::string_view message, const base::Error& cause);
  void logServerNotices();
  std::chrono::seconds pollInterval() const {
    return std::chrono::seconds(cfg_.Scanner.PollIntervalSeconds);
  }

  const base::Context& ctx_;
  const config::Config& cfg_;
  const std::string& mailbox_;
  state::State r_;  // this loop's own; SharedStates holds the published copy
  logging::Logger log_;
  bool color_;
  SharedStates& states_;
  const Options& opts_;
  ServiceReadiness& readiness_;

  ActivityAccumulator accumulator_;
  ScannerActivityReporter reporter_{accumulator_};
  base::Ticker ticker_;
  base::CancelFunc stopHeartbeat_;
  std::unique_ptr<HeartbeatDone> heartbeat_;
  std::unique_ptr<imapclient::TruncWriter> transcript_;
  std::optional<imapclient::Client> client_;
  std::unique_ptr<imapclient::PrefetchingAPI> prefetch_;
  std::unique_ptr<ConnectionKeeper> keeper_;
  std::unique_ptr<examination::Examiner> examiner_;  // outlives the scanner
  std::optional<scanner::Scanner> scanner_;
  bool polling_ = false;  // the server cannot IDLE
  bool condstore_ = false;
  scanner::FolderContents folderContents_;  // of copy and move
  std::set<UID> infoUIDs_;                  // our own message: skipped, never examined
};

base::Error MailboxLoop::Run() {
  auto [heartbeatCtx, stopHeartbeat] = base::WithCancel(ctx_);
  stopHeartbeat_ = stopHeartbeat;
  heartbeat_ = std::make_unique<HeartbeatDone>(StartHeartbeatLoop(
      heartbeatCtx, log_, kHeartbeatInterval, accumulator_, ticker_, !opts_.apply));

  const imapclient::Config imapCfg = session::ImapConfigFor(
      cfg_, mailbox_, opts_.debugIMAP, opts_.exposeCredentials, transcript_, opts_.tokens);

  // Untrusted attachments are parsed in a worker process with resource
  // limits. It starts now, so that its start overlaps the login.
  auto examiner = opts_.newExaminer();
  if (!examiner) return fail("examination worker", examiner.Err());
  examiner_ = std::move(*examiner);

  readiness_.Status("connecting to " + mailbox_);
  auto dialed = imapclient::Client::Dial(ctx_, imapCfg);
  if (!dialed) return fail("dial", dialed.Err());
  client_.emplace(std::move(*dialed));
  if (auto err = client_->SignIn(ctx_)) return fail("login", err);

  log_.Info("connected to imap");
  if (!opts_.apply) log_.Warn("dry run mode: no changes will be made");
  if (opts_.force) {
    log_.Info("force: purging state, will scan full mailbox");
    setResume([](state::State& r) { r = state::State{}; });
  }

  // The scanner reads ahead during a full scan, and keeps its connection.
  prefetch_ = std::make_unique<imapclient::PrefetchingAPI>(*client_);
  keeper_ = std::make_unique<ConnectionKeeper>(*client_, *prefetch_, log_, accumulator_);
  scanner::Settings settings;
  settings.imap = keeper_.get();
  settings.keyword = cfg_.Scanner.Keyword;
  settings.action = cfg_.Scanner.InvoiceAction == config::Action::kCopy ? scanner::Action::kCopy
                    : cfg_.Scanner.InvoiceAction == config::Action::kMove
                        ? scanner::Action::kMove
                        : scanner::Action::kKeyword;
  settings.folder = cfg_.Scanner.ActionFolder;
  settings.folderContents = &folderContents_;
  settings.logger = log_;
  settings.dryRun = !opts_.apply;
  settings.verbose = opts_.verbose;
  settings.styled = color_;
  settings.since = opts_.since;
  settings.mailbox = mailbox_;
  settings.multiMailbox = cfg_.IMAP.Mailboxes.size() > 1;
  settings.debugScan = opts_.debugScan;
  settings.structureFirst = cfg_.Scanner.StructurePrefilter;
  settings.reporter = &reporter_;
  settings.messageExaminer = examiner_.get();
  settings.isOwnMessage = IsInfoMessage;
  scanner_.emplace(scanner::Scanner::New(settings));

  // One query; a failed one counts as neither.
  const auto capabilities = client_->Capability(ctx_);
  const auto offers = [&](std::string_view name) {
    if (!capabilities) return false;
    for (const auto& cap : *capabilities) {
      if (base::AsciiUpper(cap) == name) return true;
    }
    return false;
  };
  const bool condstore = offers("CONDSTORE");
  condstore_ = condstore;
  polling_ = !offers("IDLE");
  if (copiesOrMoves()) {
    if (auto err = prepareFolder(offers("MOVE"), offers("UIDPLUS"))) return err;
    keeper_->SetAfterReconnect([this](const base::Context& ctx) { return rereadFolder(ctx); });
  }

  auto selected = client_->Select(ctx_, mailbox_, condstore);
  if (!selected) return fail("select mailbox", selected.Err());
  if (auto err = refuseUnusable(*selected)) return err;
  log_.Info("mailbox selected", {logging::Bool("condstore", condstore)});
  logServerNotices();
  if (polling_) {
    log_.Warn(
        fmt::format("server has no IDLE; checking for new mail every {}s", pollInterval().count()));
  }

  readiness_.Status("scanning " + mailbox_);
  if (auto err = synchronize(true)) return err;
  if (ctx_.Done()) return {};
  return waitForMail();
}

// In apply mode a mailbox where the action cannot be taken is not watched:
// every invoice would fail. A copy leaves the mailbox as it is, so it does
// from a read-only one; the keyword needs the server to keep it.
base::Error MailboxLoop::refuseUnusable(const imapclient::MailboxInfo& selected) {
  if (!opts_.apply) return {};
  const config::Action action = cfg_.Scanner.InvoiceAction;
  if (selected.ReadOnly && action != config::Action::kCopy)
    return notWatched("mailbox is read-only");
  if (action == config::Action::kKeyword && !selected.KeepsKeyword(cfg_.Scanner.Keyword))
    return notWatched("server does not keep custom keywords; set scanner.action to copy or move");
  return {};
}

base::Error MailboxLoop::notWatched(const std::string& reason) {
  std::vector<logging::Attr> attrs{logging::String("reason", reason)};
  if (copiesOrMoves()) {
    attrs.push_back(
        logging::String("action", std::string(config::ActionName(cfg_.Scanner.InvoiceAction))));
    attrs.push_back(logging::String("folder", cfg_.Scanner.ActionFolder));
  } else {
    attrs.push_back(logging::String("keyword", cfg_.Scanner.Keyword));
  }
  log_.Error("mailbox not watched", std::move(attrs));
  readiness_.MailboxDropped();
  return base::Error::WithCause(fmt::format("[{}] mailbox not watched: {}", mailbox_, reason),
                                ErrMailboxNotWatched);
}

base::Error MailboxLoop::prepareFolder(bool offersMove, bool offersUIDPlus) {
  const std::string& folder = cfg_.Scanner.ActionFolder;
  if (opts_.apply && cfg_.Scanner.InvoiceAction == config::Action::kMove && !offersMove &&
      !offersUIDPlus) {
    // A COPY and a plain EXPUNGE would also remove what others marked \Deleted.
    return notWatched(
        "server offers neither MOVE nor UIDPLUS, so it cannot move; "
        "set scanner.action to copy or keyword");
  }
  auto exists = client_->MailboxExists(ctx_, folder);
  if (!exists) return fail("look for the folder " + folder, exists.Err());
  if (!*exists) {
    // Preview mode changes nothing: the folder is made by the first --apply.
    if (!opts_.apply) {
      log_.Info("folder does not exist yet; --apply creates it",
                {logging::String("folder", folder)});
      return {};
    }
    if (auto err = client_->CreateMailbox(ctx_, folder)) {
      if (client_->Broken()) return fail("create the folder " + folder, err);
      return notWatched(fmt::format("the folder {} cannot be created: {}", folder, err.Message()));
    }
    log_.Info("folder created", {logging::String("folder", folder)});
    // Some mail programs show only subscribed folders.
    if (auto err = client_->Subscribe(ctx_, folder)) {
      if (client_->Broken()) return fail("subscribe to the folder " + folder, err);
      log_.Warn("folder not subscribed", {logging::String("folder", folder), logging::Err(err)});
    }
  }
  auto listed = client_->FolderInventory(ctx_, folder);
  if (!listed) return fail("read the folder " + folder, listed.Err());
  folderContents_.AddAll(*listed);
  log_.Info("folder read",
            {logging::String("folder", folder), logging::Uint("messages", listed->size())});
  return {};
}

base::Error MailboxLoop::rereadFolder(const base::Context& ctx) {
  const std::string& folder = cfg_.Scanner.ActionFolder;
  auto listed = client_->FolderInventory(ctx, folder);
  auto selected = client_->Select(ctx, mailbox_, condstore_);
  // A folder not made yet (preview mode) holds nothing.
  if (!listed && opts_.apply) return base::Wrapf(listed.Err(), "read the folder {}", folder);
  if (listed) folderContents_.AddAll(*listed);
  if (!selected) return base::Wrapf(selected.Err(), "select {}", mailbox_);
  return {};
}

// Brings the resume point up to the selected mailbox: a full scan when the
// mailbox is new to it, the info message (at start, or in a re-created
// mailbox), then everything above the last UID.
base::Error MailboxLoop::synchronize(bool atStart) {
  for (;;) {
    const imapclient::MailboxInfo selected = client_->Selected();
    bool full = false;
    scanner::OwnMessages seen;
    if (r_.UIDValidity != selected.UIDValidity) {
      log_.Info("uidvalidity changed or first run",
                {logging::Uint("old", r_.UIDValidity), logging::Uint("new", selected.UIDValidity)});
      full = true;
    } else if (selected.UIDNext != 0 && r_.LastUID >= selected.UIDNext) {
      // Copied from another account or server: it would hide every new message.
      log_.Warn(
          "stored last uid is beyond the mailbox, scanning it whole",
          {logging::Uint("last_uid", r_.LastUID), logging::Uint("uidnext", selected.UIDNext)});
      full = true;
    }
    if (full) {
      if (auto err = fullScan(selected, seen)) return err;
      if (ctx_.Done()) return {};
    } else if (atStart) {
      log_.Info("scanning new messages", {logging::Uint("last_uid", r_.LastUID)});
    }
    if (atStart || full) {
      if (auto err = infoMessageStep(seen)) return err;
    }
    switch (catchUp(atStart ? "startup" : "idle", !atStart)) {
      case CatchUp::MailboxReplaced:
        atStart = false;
        continue;
      case CatchUp::Done:
        // Everything the selection saw is handled now.
        if (selected.HighestModSeq != 0) {
          setResume([&](state::State& r) { r.HighestModSeq = selected.HighestModSeq; });
          states_.Save();
        }
        return {};
      case CatchUp::Stopped:
        return {};
    }
  }
}

base::Error MailboxLoop::fullScan(const imapclient::MailboxInfo& selected,
                                  scanner::OwnMessages& own) {
  // Retry entries belong to the mailbox's former incarnation.
  setResume([](state::State& r) { r.RetryUIDs.clear(); });
  base::Ignore(keeper_->TakeLost(),
               "clears a connection loss from before the scan, which the step that met it "
               "handled; only a loss during the scan fails it");
  UID through = 0;
  base::Error err = scanner_->ScanAll(ctx_, &through, &own);
  // A message the connection kept from being examined fails the whole scan.
  if (!err) err = keeper_->TakeLost();
  keepForRetry();
  if (err && ctx_.Done()) {
    // Stopped: keep what was done; the rest is found above the last UID. The
    // modification sequence is left out, as it would hide the rest.
    setResume([&](state::State& r) {
      r.UIDValidity = selected.UIDValidity;
      r.LastUID = through;
      r.HighestModSeq = 0;
    });
    states_.Save();
    return {};
  }
  if (err) return fail("scan all", err);
  setResume([&](state::State& r) {
    r.UIDValidity = selected.UIDValidity;
    // A server that sends no UIDNEXT leaves the scan's own highest UID.
    r.LastUID = std::max<UID>(selected.UIDNext > 0 ? selected.UIDNext - 1 : 0, through);
    r.HighestModSeq = selected.HighestModSeq;
  });
  states_.Save();
  return {};
}

base::Error MailboxLoop::infoMessageStep(const scanner::OwnMessages& seen) {
  InfoMessageClientOf infoClient(*client_);
  auto info =
      EnsureInfoMessage(ctx_, infoClient, mailbox_, opts_.apply, log_, cfg_.Scanner.InvoiceAction,
                        cfg_.Scanner.ActionFolder, seen.complete ? &seen.uids : nullptr);
  if (!info) return fail("ensure info message", info.Err());
  infoUIDs_.insert(info->uids.begin(), info->uids.end());
  if (info->appended) {
    bool advanced = false;
    setResume(
        [&](state::State& r) { advanced = AdvanceStatePastInfoMessage(r, info->uids, log_); });
    if (advanced) states_.Save();
  }
  return {};
}

// Processes every message above the last UID, searching again until none is
// left. Stops, without passing the message it was on, when the service stops
// or the connection is lost.
MailboxLoop::CatchUp MailboxLoop::catchUp(std::string_view source, bool announce) {
  base::Ignore(keeper_->TakeLost(),
               "clears a connection loss from before this pass, which the step that met it "
               "handled; only a loss during the pass stops it");
  retryActions();
  const uint32_t validity = r_.UIDValidity;
  const bool savePerMessage = announce;
  const auto finish = [&](CatchUp outcome) {
    if (!savePerMessage) states_.Save();
    return outcome;
  };
  for (;;) {
    if (ctx_.Done()) return finish(CatchUp::Stopped);
    imapclient::SearchCriteria criteria;
    criteria.UIDAfter = r_.LastUID;
    auto uids = keeper_->SearchUIDs(ctx_, criteria);
    logServerNotices();
    if (client_->Selected().UIDValidity != validity) return finish(CatchUp::MailboxReplaced);
    if (!uids) {
      if (ctx_.Done()) return finish(CatchUp::Stopped);
      accumulator_.RecordError();
      log_.Warn("search for new mail", {logging::Err(uids.Err())});
      return finish(CatchUp::Stopped);
    }
    std::sort(uids->begin(), uids->end());
    if (opts_.debugScan) {
      log_.Info("debug:scan uid search result",
                {logging::Uint("last_uid", r_.LastUID), logging::Strings("uids", uidTexts(*uids))});
    }
    if (uids->empty()) return finish(CatchUp::Done);
    if (!announce) {
      std::vector<UID> fresh;
      for (UID uid : *uids) {
        if (uid > r_.LastUID && infoUIDs_.count(uid) == 0) fresh.push_back(uid);
      }
      if (fresh.size() >= kReadAheadFrom) {
        const CatchUp outcome = catchUpAhead(fresh, *uids, source, validity);
        if (outcome != CatchUp::Done) return finish(outcome);
        continue;  // and search again
      }
    }
    for (UID uid : *uids) {
      if (ctx_.Done()) return finish(CatchUp::Stopped);
      if (uid <= r_.LastUID) continue;
      if (!infoUIDs_.count(uid)) {
        if (opts_.debugScan) log_.Info("debug:scan idle wakeup", {logging::Uint("uid", uid)});
        base::Error err = scanner_->ProcessUIDWithOptions(ctx_, uid, announce, source);
        keepForRetry();
        if (client_->Selected().UIDValidity != validity) return finish(CatchUp::MailboxReplaced);
        if (err) {
          // Cut short by the stop or the connection: examine it again later.
          if (ctx_.Done() || keeper_->TakeLost()) return finish(CatchUp::Stopped);
          // Logged already by the scanner.
          if (!base::Is(err, imapclient::ErrMessageNotFound) &&
              !base::Is(err, scanner::ErrActionNotDone))
            log_.Warn("process uid", {logging::Uint("uid", uid), logging::Err(err)});
        }
      }
      setResume([&](state::State& r) { r.LastUID = uid; });
      if (savePerMessage) states_.Save();
    }
  }
}

// Processes the new messages `fresh` of a search that found `found` as the
// full scan does, reading ahead. Done when every one was handled.
MailboxLoop::CatchUp MailboxLoop::catchUpAhead(const std::vector<UID>& fresh,
                                               const std::vector<UID>& found,
                                               std::string_view source, uint32_t validity) {
  UID through = 0;
  base::Error err = scanner_->ScanUIDs(ctx_, fresh, source, &through);
  // A message the connection kept from being examined was passed over: the
  // whole pass is repeated after the reconnect.
  base::Error lost = keeper_->TakeLost();
  keepForRetry();
  if (client_->Selected().UIDValidity != validity) return CatchUp::MailboxReplaced;
  if (lost) return CatchUp::Stopped;
  if (err) {
    // Stopped: what was handled stays handled.
    setResume([&](state::State& r) { r.LastUID = std::max(r.LastUID, through); });
    return CatchUp::Stopped;
  }
  setResume([&](state::State& r) {
    r.LastUID = std::max(r.LastUID, *std::max_element(found.begin(), found.end()));
  });
  return CatchUp::Done;
}

// Moves the invoices whose action the server did not take onto the retry
// list, which keeps the newest ones.
void MailboxLoop::keepForRetry() {
  for (UID uid : scanner_->TakeUnfinished()) {
    setResume([&](state::State& r) {
      r.RetryUIDs.push_back(uid);
      if (r.RetryUIDs.size() <= state::State::kMaxRetryUIDs) return;
      log_.Warn("too many untagged invoices, giving up on the oldest",
                {logging::Uint("uid", r.RetryUIDs.front())});
      r.RetryUIDs.erase(r.RetryUIDs.begin());
    });
  }
}

// Tries the action again on the messages of the retry list. A copy or move
// that failed may still have been done (an answer lost with the
// connection), so the folder is read first.
void MailboxLoop::retryActions() {
  if (r_.RetryUIDs.empty() || !opts_.apply) return;
  if (copiesOrMoves()) {
    auto listed = keeper_->ReadFolder(ctx_, cfg_.Scanner.ActionFolder, mailbox_, condstore_);
    if (!listed) {
      if (!ctx_.Done()) {
        accumulator_.RecordError();
        log_.Warn(
            "read the folder before retrying",
            {logging::String("folder", cfg_.Scanner.ActionFolder), logging::Err(listed.Err())});
      }
      return;
    }
    folderContents_.AddAll(*listed);
  }
  const std::vector<UID> pending = r_.RetryUIDs;
  for (UID uid : pending) {
    if (ctx_.Done()) break;
    base::Error err = scanner_->RetryAction(ctx_, uid);
    if (err && keeper_->TakeLost()) break;
    if (err && !base::Is(err, imapclient::ErrMessageNotFound)) continue;
    setResume([&](state::State& r) { std::erase(r.RetryUIDs, uid); });
  }
  states_.Save();
}

base::Error MailboxLoop::waitForMail() {
  log_.Info("startup scan complete, entering idle");
  readiness_.MailboxWaiting();
  while (!ctx_.Done()) {
    // What the scan used is not needed while waiting.
    scanner_->ReleaseMemory();
    base::ReleaseFreedMemory();
    if (polling_) {
      if (ctx_.WaitFor(pollInterval())) break;
      base::Error err = client_->Noop(ctx_);
      logServerNotices();
      if (ctx_.Done()) break;
      if (err && client_->Broken()) {
        if (auto fatal = reconnect("check for new mail failed, reconnecting", err)) return fatal;
        continue;
      }
      if (err) log_.Warn("check for new mail", {logging::Err(err)});
      if (catchUp("idle", true) == CatchUp::MailboxReplaced) {
        if (auto fatal = synchronize(false)) return fatal;
      }
      continue;
    }
    auto waited = client_->Idle(ctx_, kIdleWait);
    logServerNotices();
    if (waited.err) {
      if (ctx_.Done()) break;
      const bool refused = !waited.response && !client_->Broken() &&
                           (base::Is(waited.err, imapclient::ErrServerBAD) ||
                            base::Is(waited.err, imapclient::ErrServerNO));
      if (refused) {
        polling_ = true;
        log_.Warn(fmt::format("server refused IDLE; checking for new mail every {}s",
                              pollInterval().count()),
                  {logging::Err(waited.err)});
        continue;
      }
      if (auto fatal = reconnect("idle error, reconnecting", waited.err)) return fatal;
      continue;
    }
    if (waited.response && waited.response->NewMessages) {
      if (catchUp("idle", true) == CatchUp::MailboxReplaced) {
        if (auto fatal = synchronize(false)) return fatal;
      }
    }
  }
  setResume([](state::State& r) { r.LastExit = base::Time::Now(); });
  return {};
}

// After a failed wait: a fresh connection after the reconnect delay, then
// whatever arrived while it was down.
base::Error MailboxLoop::reconnect(std::string_view message, const base::Error& cause) {
  accumulator_.RecordError();
  log_.Warn(message, {logging::Err(cause)});
  const auto delay = std::chrono::seconds(std::max<int64_t>(cfg_.Scanner.ReconnectDelaySeconds, 0));
  if (delay.count() > 0 && ctx_.WaitFor(delay)) return {};
  if (ctx_.Done()) return {};
  base::Error err = client_->Reconnect(ctx_);
  if (!err && copiesOrMoves()) err = rereadFolder(ctx_);
  if (err) {
    if (ctx_.Done()) return {};
    accumulator_.RecordError();
    log_.Error("reconnect failed", {logging::Err(err)});
    return fail("reconnect", err);
  }
  accumulator_.RecordReconnect();
  log_.Info("reconnected successfully");
  return synchronize(false);
}

// What the server warned about (an alert, a BYE with its reason) reaches
// the administrator.
void MailboxLoop::logServerNotices() {
  for (const auto& text : client_->TakeNotices())
    log_.Warn("server says", {logging::String("text", text)});
}

}  // namespace

base::Error RunMailbox(const base::Context& ctx, const config::Config& cfg,
                       const std::string& mailbox, state::State resume,
                       const logging::Logger& logger, bool color, SharedStates& states,
                       const Options& opts, ServiceReadiness& readiness) {
  MailboxLoop loop(ctx, cfg, mailbox, std::move(resume), logger, color, states, opts, readiness);
  return loop.Run();
}

}  // namespace service
