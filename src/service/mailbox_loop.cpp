#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

#include "base/heap.h"
#include "base/ignore.h"
#include "imapclient/capability.h"
#include "imapclient/client.h"
#include "imapclient/parser.h"
#include "scanner/scanner.h"
#include "service/connection_keeper.h"
#include "service/info_message.h"
#include "service/mailbox_wiring.h"
#include "service/supervisor.h"

namespace service {

namespace {

using namespace std::chrono_literals;
using imapclient::UID;

constexpr auto kIdleWait = 28min;

std::vector<std::string> uidTexts(const std::vector<UID>& uids) {
  std::vector<std::string> out;
  out.reserve(uids.size());
  for (UID uid : uids) out.push_back(std::to_string(uid));
  return out;
}

// The steps of one mailbox loop and their transitions: start, synchronize
// (full scan, info message, catch up), wait for mail, reconnect. What the
// steps use is built once by the wiring; the steps reach the IMAP client
// only through its keeper.
//
// The resume point's last UID only ever passes messages that were handled:
// examined (and acted on, or put on the retry list), or known to be gone or to
// be the info message. Every scan, reconnect and announcement of new mail is
// followed by a search above it, so nothing that arrives meanwhile waits for
// the next message.
class MailboxLoop {
 public:
  MailboxLoop(const base::Context& ctx, const config::Config& cfg, const std::string& mailbox,
              state::State resume, SharedStates& states, const Options& opts,
              ServiceReadiness& readiness, MailboxWiring& wiring)
      : ctx_(ctx),
        cfg_(cfg),
        mailbox_(mailbox),
        opts_(opts),
        readiness_(readiness),
        states_(states),
        wiring_(wiring),
        r_(std::move(resume)) {}

  // After the wiring connected.
  base::Error Run();

 private:
  enum class CatchUp { kDone, kStopped, kMailboxReplaced };

  const logging::Logger& log() const { return wiring_.Log(); }
  ConnectionKeeper& keeper() { return wiring_.Keeper(); }
  scanner::Scanner& scan() { return wiring_.Scanner(); }
  base::Error fail(std::string_view step, const base::Error& err) const {
    return wiring_.Fail(step, err);
  }
  imapclient::MailboxInfo selectedNow() {
    return keeper().WithClient([](imapclient::Client& client) { return client.Selected(); });
  }
  bool broken() {
    return keeper().WithClient([](imapclient::Client& client) { return client.Broken(); });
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
  base::Error prepareFolder(imapclient::Client& client, bool offersMove, bool offersUIDPlus);
  // Reads the folder again and selects the mailbox again: after a reconnect,
  // with the client to itself (the keeper's lock held).
  base::Error rereadFolder(const base::Context& ctx, imapclient::Client& client);
  bool copiesOrMoves() const { return cfg_.scanner.invoiceAction != config::Action::kKeyword; }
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
    return std::chrono::seconds(cfg_.scanner.pollIntervalSeconds);
  }

  const base::Context& ctx_;
  const config::Config& cfg_;
  const std::string& mailbox_;
  const Options& opts_;
  ServiceReadiness& readiness_;
  SharedStates& states_;
  MailboxWiring& wiring_;
  state::State r_;        // this loop's own; SharedStates holds the published copy
  bool polling_ = false;  // the server cannot IDLE
  bool condstore_ = false;
  std::set<UID> infoUIDs_;  // our own message: skipped, never examined
};

base::Error MailboxLoop::Run() {
  if (!opts_.apply) log().Warn("dry run mode: no changes will be made");
  if (opts_.force) {
    log().Info("force: purging state, will scan full mailbox");
    setResume([](state::State& r) { r = state::State{}; });
  }

  // One query; a failed one counts as neither.
  const auto capabilities =
      keeper().WithClient([&](imapclient::Client& client) { return client.Capability(ctx_); });
  const auto offers = [&](std::string_view name) {
    return capabilities && imapclient::HasCapability(*capabilities, name);
  };
  const bool condstore = offers("CONDSTORE");
  condstore_ = condstore;
  polling_ = !offers("IDLE");
  if (copiesOrMoves()) {
    const bool offersMove = offers("MOVE");
    const bool offersUIDPlus = offers("UIDPLUS");
    if (auto err = keeper().WithClient([&](imapclient::Client& client) {
          return prepareFolder(client, offersMove, offersUIDPlus);
        })) {
      return err;
    }
    keeper().SetAfterReconnect([this](const base::Context& ctx, imapclient::Client& client) {
      return rereadFolder(ctx, client);
    });
  }

  auto selected = keeper().WithClient(
      [&](imapclient::Client& client) { return client.Select(ctx_, mailbox_, condstore); });
  if (!selected) return fail("select mailbox", selected.Err());
  if (auto err = refuseUnusable(*selected)) return err;
  log().Info("mailbox selected", {logging::Bool("condstore", condstore)});
  logServerNotices();
  if (polling_) {
    log().Warn(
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
  const config::Action action = cfg_.scanner.invoiceAction;
  if (selected.readOnly && action != config::Action::kCopy)
    return notWatched("mailbox is read-only");
  if (action == config::Action::kKeyword && !selected.KeepsKeyword(cfg_.scanner.keyword))
    return notWatched("server does not keep custom keywords; set scanner.action to copy or move");
  return {};
}

base::Error MailboxLoop::notWatched(const std::string& reason) {
  std::vector<logging::Attr> attrs{logging::String("reason", reason)};
  if (copiesOrMoves()) {
    attrs.push_back(
        logging::String("action", std::string(config::ActionName(cfg_.scanner.invoiceAction))));
    attrs.push_back(logging::String("folder", cfg_.scanner.actionFolder));
  } else {
    attrs.push_back(logging::String("keyword", cfg_.scanner.keyword));
  }
  log().Error("mailbox not watched", std::move(attrs));
  readiness_.MailboxDropped();
  return base::Error::WithCause(fmt::format("[{}] mailbox not watched: {}", mailbox_, reason),
                                ErrMailboxNotWatched);
}

base::Error MailboxLoop::prepareFolder(imapclient::Client& client, bool offersMove,
                                       bool offersUIDPlus) {
  const std::string& folder = cfg_.scanner.actionFolder;
  if (opts_.apply && cfg_.scanner.invoiceAction == config::Action::kMove && !offersMove &&
      !offersUIDPlus) {
    // A COPY and a plain EXPUNGE would also remove what others marked \Deleted.
    return notWatched(
        "server offers neither MOVE nor UIDPLUS, so it cannot move; "
        "set scanner.action to copy or keyword");
  }
  auto exists = client.MailboxExists(ctx_, folder);
  if (!exists) return fail("look for the folder " + folder, exists.Err());
  if (!*exists) {
    // Preview mode changes nothing: the folder is made by the first --apply.
    if (!opts_.apply) {
      log().Info("folder does not exist yet; --apply creates it",
                 {logging::String("folder", folder)});
      return {};
    }
    if (auto err = client.CreateMailbox(ctx_, folder)) {
      if (client.Broken()) return fail("create the folder " + folder, err);
      return notWatched(fmt::format("the folder {} cannot be created: {}", folder, err.Message()));
    }
    log().Info("folder created", {logging::String("folder", folder)});
    // Some mail programs show only subscribed folders.
    if (auto err = client.Subscribe(ctx_, folder)) {
      if (client.Broken()) return fail("subscribe to the folder " + folder, err);
      log().Warn("folder not subscribed", {logging::String("folder", folder), logging::Err(err)});
    }
  }
  auto listed = client.FolderInventory(ctx_, folder);
  if (!listed) return fail("read the folder " + folder, listed.Err());
  wiring_.Folder().AddAll(*listed);
  log().Info("folder read",
             {logging::String("folder", folder), logging::Uint("messages", listed->size())});
  return {};
}

base::Error MailboxLoop::rereadFolder(const base::Context& ctx, imapclient::Client& client) {
  const std::string& folder = cfg_.scanner.actionFolder;
  auto listed = client.FolderInventory(ctx, folder);
  auto selected = client.Select(ctx, mailbox_, condstore_);
  // A folder not made yet (preview mode) holds nothing.
  if (!listed && opts_.apply) return base::Wrapf(listed.Err(), "read the folder {}", folder);
  if (listed) wiring_.Folder().AddAll(*listed);
  if (!selected) return base::Wrapf(selected.Err(), "select {}", mailbox_);
  return {};
}

// Brings the resume point up to the selected mailbox: a full scan when the
// mailbox is new to it, the info message (at start, or in a re-created
// mailbox), then everything above the last UID.
base::Error MailboxLoop::synchronize(bool atStart) {
  for (;;) {
    const imapclient::MailboxInfo selected = selectedNow();
    bool full = false;
    scanner::OwnMessages seen;
    if (r_.uidValidity != selected.uidValidity) {
      log().Info("uidvalidity changed or first run", {logging::Uint("old", r_.uidValidity),
                                                      logging::Uint("new", selected.uidValidity)});
      full = true;
    } else if (selected.uidNext != 0 && r_.lastUID >= selected.uidNext) {
      // Copied from another account or server: it would hide every new message.
      log().Warn(
          "stored last uid is beyond the mailbox, scanning it whole",
          {logging::Uint("last_uid", r_.lastUID), logging::Uint("uidnext", selected.uidNext)});
      full = true;
    }
    if (full) {
      if (auto err = fullScan(selected, seen)) return err;
      if (ctx_.Done()) return {};
    } else if (atStart) {
      log().Info("scanning new messages", {logging::Uint("last_uid", r_.lastUID)});
    }
    if (atStart || full) {
      if (auto err = infoMessageStep(seen)) return err;
    }
    switch (catchUp(atStart ? "startup" : "idle", !atStart)) {
      case CatchUp::kMailboxReplaced:
        atStart = false;
        continue;
      case CatchUp::kDone:
        // Everything the selection saw is handled now.
        if (selected.highestModSeq != 0) {
          setResume([&](state::State& r) { r.highestModSeq = selected.highestModSeq; });
          states_.Save();
        }
        return {};
      case CatchUp::kStopped:
        return {};
    }
  }
}

base::Error MailboxLoop::fullScan(const imapclient::MailboxInfo& selected,
                                  scanner::OwnMessages& own) {
  // Retry entries belong to the mailbox's former incarnation.
  setResume([](state::State& r) { r.retryUIDs.clear(); });
  base::Ignore(keeper().TakeLost(),
               "clears a connection loss from before the scan, which the step that met it "
               "handled; only a loss during the scan fails it");
  UID through = 0;
  base::Error err = scan().ScanAll(ctx_, &through, &own);
  // A message the connection kept from being examined fails the whole scan.
  if (!err) err = keeper().TakeLost();
  keepForRetry();
  if (err && ctx_.Done()) {
    // Stopped: keep what was done; the rest is found above the last UID. The
    // modification sequence is left out, as it would hide the rest.
    setResume([&](state::State& r) {
      r.uidValidity = selected.uidValidity;
      r.lastUID = through;
      r.highestModSeq = 0;
    });
    states_.Save();
    return {};
  }
  if (err) return fail("scan all", err);
  setResume([&](state::State& r) {
    r.uidValidity = selected.uidValidity;
    // A server that sends no UIDNEXT leaves the scan's own highest UID.
    r.lastUID = std::max<UID>(selected.uidNext > 0 ? selected.uidNext - 1 : 0, through);
    r.highestModSeq = selected.highestModSeq;
  });
  states_.Save();
  return {};
}

base::Error MailboxLoop::infoMessageStep(const scanner::OwnMessages& seen) {
  auto info = keeper().WithClient([&](imapclient::Client& client) {
    InfoMessageClientOf infoClient(client);
    return EnsureInfoMessage(ctx_, infoClient, mailbox_, opts_.apply, log(),
                             cfg_.scanner.invoiceAction, cfg_.scanner.actionFolder,
                             seen.complete ? &seen.uids : nullptr);
  });
  if (!info) return fail("ensure info message", info.Err());
  infoUIDs_.insert(info->uids.begin(), info->uids.end());
  if (info->appended) {
    bool advanced = false;
    setResume(
        [&](state::State& r) { advanced = AdvanceStatePastInfoMessage(r, info->uids, log()); });
    if (advanced) states_.Save();
  }
  return {};
}

// Processes every message above the last UID, searching again until none is
// left. Stops, without passing the message it was on, when the service stops
// or the connection is lost.
MailboxLoop::CatchUp MailboxLoop::catchUp(std::string_view source, bool announce) {
  base::Ignore(keeper().TakeLost(),
               "clears a connection loss from before this pass, which the step that met it "
               "handled; only a loss during the pass stops it");
  retryActions();
  const uint32_t validity = r_.uidValidity;
  const bool savePerMessage = announce;
  const auto finish = [&](CatchUp outcome) {
    if (!savePerMessage) states_.Save();
    return outcome;
  };
  for (;;) {
    if (ctx_.Done()) return finish(CatchUp::kStopped);
    imapclient::SearchCriteria criteria;
    criteria.uidAfter = r_.lastUID;
    auto uids = keeper().SearchUIDs(ctx_, criteria);
    logServerNotices();
    if (selectedNow().uidValidity != validity) return finish(CatchUp::kMailboxReplaced);
    if (!uids) {
      if (ctx_.Done()) return finish(CatchUp::kStopped);
      wiring_.Accumulator().RecordError();
      log().Warn("search for new mail", {logging::Err(uids.Err())});
      return finish(CatchUp::kStopped);
    }
    std::sort(uids->begin(), uids->end());
    if (opts_.debugScan) {
      log().Info("debug:scan uid search result", {logging::Uint("last_uid", r_.lastUID),
                                                  logging::Strings("uids", uidTexts(*uids))});
    }
    if (uids->empty()) return finish(CatchUp::kDone);
    if (!announce) {
      std::vector<UID> fresh;
      for (UID uid : *uids) {
        if (uid > r_.lastUID && infoUIDs_.count(uid) == 0) fresh.push_back(uid);
      }
      if (fresh.size() >= kReadAheadFrom) {
        const CatchUp outcome = catchUpAhead(fresh, *uids, source, validity);
        if (outcome != CatchUp::kDone) return finish(outcome);
        continue;  // and search again
      }
    }
    for (UID uid : *uids) {
      if (ctx_.Done()) return finish(CatchUp::kStopped);
      if (uid <= r_.lastUID) continue;
      if (!infoUIDs_.count(uid)) {
        if (opts_.debugScan) log().Info("debug:scan idle wakeup", {logging::Uint("uid", uid)});
        base::Error err = scan().ProcessUIDWithOptions(ctx_, uid, announce, source);
        keepForRetry();
        if (selectedNow().uidValidity != validity) return finish(CatchUp::kMailboxReplaced);
        if (err) {
          // Cut short by the stop or the connection: examine it again later.
          if (ctx_.Done() || keeper().TakeLost()) return finish(CatchUp::kStopped);
          // Logged already by the scanner.
          if (!base::Is(err, imapclient::ErrMessageNotFound) &&
              !base::Is(err, scanner::ErrActionNotDone))
            log().Warn("process uid", {logging::Uint("uid", uid), logging::Err(err)});
        }
      }
      setResume([&](state::State& r) { r.lastUID = uid; });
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
  base::Error err = scan().ScanUIDs(ctx_, fresh, source, &through);
  // A message the connection kept from being examined was passed over: the
  // whole pass is repeated after the reconnect.
  base::Error lost = keeper().TakeLost();
  keepForRetry();
  if (selectedNow().uidValidity != validity) return CatchUp::kMailboxReplaced;
  if (lost) return CatchUp::kStopped;
  if (err) {
    // Stopped: what was handled stays handled.
    setResume([&](state::State& r) { r.lastUID = std::max(r.lastUID, through); });
    return CatchUp::kStopped;
  }
  setResume([&](state::State& r) {
    r.lastUID = std::max(r.lastUID, *std::max_element(found.begin(), found.end()));
  });
  return CatchUp::kDone;
}

// Moves the invoices whose action the server did not take onto the retry
// list, which keeps the newest ones.
void MailboxLoop::keepForRetry() {
  for (UID uid : scan().TakeUnfinished()) {
    setResume([&](state::State& r) {
      r.retryUIDs.push_back(uid);
      if (r.retryUIDs.size() <= state::State::kMaxRetryUIDs) return;
      log().Warn("too many untagged invoices, giving up on the oldest",
                 {logging::Uint("uid", r.retryUIDs.front())});
      r.retryUIDs.erase(r.retryUIDs.begin());
    });
  }
}

// Tries the action again on the messages of the retry list. A copy or move
// that failed may still have been done (an answer lost with the
// connection), so the folder is read first.
void MailboxLoop::retryActions() {
  if (r_.retryUIDs.empty() || !opts_.apply) return;
  if (copiesOrMoves()) {
    auto listed = keeper().ReadFolder(ctx_, cfg_.scanner.actionFolder, mailbox_, condstore_);
    if (!listed) {
      if (!ctx_.Done()) {
        wiring_.Accumulator().RecordError();
        log().Warn(
            "read the folder before retrying",
            {logging::String("folder", cfg_.scanner.actionFolder), logging::Err(listed.Err())});
      }
      return;
    }
    wiring_.Folder().AddAll(*listed);
  }
  const std::vector<UID> pending = r_.retryUIDs;
  for (UID uid : pending) {
    if (ctx_.Done()) break;
    base::Error err = scan().RetryAction(ctx_, uid);
    if (err && keeper().TakeLost()) break;
    if (err && !base::Is(err, imapclient::ErrMessageNotFound)) continue;
    setResume([&](state::State& r) { std::erase(r.retryUIDs, uid); });
  }
  states_.Save();
}

base::Error MailboxLoop::waitForMail() {
  log().Info("startup scan complete, entering idle");
  readiness_.MailboxWaiting();
  while (!ctx_.Done()) {
    // What the scan used is not needed while waiting.
    scan().ReleaseMemory();
    base::ReleaseFreedMemory();
    if (polling_) {
      if (ctx_.WaitFor(pollInterval())) break;
      base::Error err =
          keeper().WithClient([&](imapclient::Client& client) { return client.Noop(ctx_); });
      logServerNotices();
      if (ctx_.Done()) break;
      if (err && broken()) {
        if (auto fatal = reconnect("check for new mail failed, reconnecting", err)) return fatal;
        continue;
      }
      if (err) log().Warn("check for new mail", {logging::Err(err)});
      if (catchUp("idle", true) == CatchUp::kMailboxReplaced) {
        if (auto fatal = synchronize(false)) return fatal;
      }
      continue;
    }
    // Holds the keeper's lock for the whole wait: nothing else uses the
    // client meanwhile, and the stop ends the wait through the context.
    auto waited = keeper().WithClient(
        [&](imapclient::Client& client) { return client.Idle(ctx_, kIdleWait); });
    logServerNotices();
    if (waited.err) {
      if (ctx_.Done()) break;
      const bool refused = !waited.response && !broken() &&
                           (base::Is(waited.err, imapclient::ErrServerBAD) ||
                            base::Is(waited.err, imapclient::ErrServerNO));
      if (refused) {
        polling_ = true;
        log().Warn(fmt::format("server refused IDLE; checking for new mail every {}s",
                               pollInterval().count()),
                   {logging::Err(waited.err)});
        continue;
      }
      if (auto fatal = reconnect("idle error, reconnecting", waited.err)) return fatal;
      continue;
    }
    if (waited.response && waited.response->newMessages) {
      if (catchUp("idle", true) == CatchUp::kMailboxReplaced) {
        if (auto fatal = synchronize(false)) return fatal;
      }
    }
  }
  setResume([](state::State& r) { r.lastExit = base::Time::Now(); });
  return {};
}

// After a failed wait: a fresh connection after the reconnect delay, then
// whatever arrived while it was down.
base::Error MailboxLoop::reconnect(std::string_view message, const base::Error& cause) {
  wiring_.Accumulator().RecordError();
  log().Warn(message, {logging::Err(cause)});
  const auto delay = std::chrono::seconds(std::max<int64_t>(cfg_.scanner.reconnectDelaySeconds, 0));
  if (delay.count() > 0 && ctx_.WaitFor(delay)) return {};
  if (ctx_.Done()) return {};
  base::Error err = keeper().WithClient([&](imapclient::Client& client) {
    base::Error failed = client.Reconnect(ctx_);
    if (!failed && copiesOrMoves()) failed = rereadFolder(ctx_, client);
    return failed;
  });
  if (err) {
    if (ctx_.Done()) return {};
    wiring_.Accumulator().RecordError();
    log().Error("reconnect failed", {logging::Err(err)});
    return fail("reconnect", err);
  }
  wiring_.Accumulator().RecordReconnect();
  log().Info("reconnected successfully");
  return synchronize(false);
}

// What the server warned about (an alert, a BYE with its reason) reaches
// the administrator.
void MailboxLoop::logServerNotices() {
  const std::vector<std::string> notices =
      keeper().WithClient([](imapclient::Client& client) { return client.TakeNotices(); });
  for (const auto& text : notices) log().Warn("server says", {logging::String("text", text)});
}

}  // namespace

base::Error RunMailbox(const base::Context& ctx, const config::Config& cfg,
                       const std::string& mailbox, state::State resume,
                       const logging::Logger& logger, bool color, SharedStates& states,
                       const Options& opts, ServiceReadiness& readiness) {
  MailboxWiring wiring(ctx, mailbox, logger, !opts.apply);
  if (auto err = wiring.Connect(ctx, cfg, opts, color, readiness)) return err;
  MailboxLoop loop(ctx, cfg, mailbox, std::move(resume), states, opts, readiness, wiring);
  return loop.Run();
}

}  // namespace service
