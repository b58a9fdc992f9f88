/*
 * Loads the saved resume points, runs one thread per configured mailbox and turns the ways the
 * loops ended into one result. The loops share the resume points, the readiness counter and the
 * outcome, each behind its own mutex. A loop that fails cancels the context of the others, while
 * one whose mailbox cannot be watched ends alone. The threads are joined before Run returns, which
 * is what lets them hold references to its locals.
 */
#include "service/supervisor.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "imapclient/mailbox_name.h"

namespace service {

namespace {

// Earlier versions kept the resume point of a name written in modified UTF-7
// under that spelling; the configured names are now in UTF-8.
void adoptEncodedNames(state::States& states, const std::vector<std::string>& mailboxes) {
  for (const auto& mailbox : mailboxes) {
    auto wire = imapclient::MailboxWireName(mailbox);
    // An entry already kept under the UTF-8 name wins, and the old one then stays in the record
    // untouched.
    if (!wire.Ok() || *wire == mailbox || states.mailboxes.count(mailbox)) continue;
    auto old = states.mailboxes.extract(*wire);
    if (old) {
      old.key() = mailbox;
      states.mailboxes.insert(std::move(old));
    }
  }
}

}  // namespace

const base::Error ErrMailboxNotWatched = base::Error::New("mailbox not watched");

// The suffix goes before a .json ending: "state.json" gives "state.preview.json", while "state"
// gives "state.preview". A path that is just ".json" has no stem and becomes ".json.preview".
std::string PreviewStatePath(const std::string& path) {
  constexpr std::string_view kJSON = ".json";
  if (path.size() > kJSON.size() && path.ends_with(kJSON))
    return path.substr(0, path.size() - kJSON.size()) + ".preview.json";
  return path + ".preview";
}

base::Error Run(const base::Context& ctx, const config::Config& cfg, const logging::Logger& logger,
                bool color, const Options& opts) {
  const std::string statePath =
      opts.apply ? cfg.scanner.stateFilePath : PreviewStatePath(cfg.scanner.stateFilePath);
  // A save cut off by a crash may have left its temporary file behind.
  state::RemoveStaleTemps(statePath);
  std::vector<state::DiscardedState> discarded;
  auto loaded = state::Load(statePath, &discarded);
  state::States initial;
  if (loaded) {
    initial = std::move(*loaded);
  } else {
    // Nothing in the file can be trusted: every mailbox starts afresh.
    for (const auto& mailbox : cfg.imap.mailboxes) discarded.push_back({mailbox, "", loaded.Err()});
  }
  for (const auto& d : discarded) {
    std::vector<logging::Attr> attrs{logging::String("mailbox", d.mailbox)};
    if (!d.field.empty()) attrs.push_back(logging::String("field", d.field));
    attrs.push_back(logging::Err(d.error));
    const bool watched = std::find(cfg.imap.mailboxes.begin(), cfg.imap.mailboxes.end(),
                                   d.mailbox) != cfg.imap.mailboxes.end();
    logger.Warn(watched ? "saved state discarded, full scan follows" : "saved state discarded",
                std::move(attrs));
  }
  adoptEncodedNames(initial, cfg.imap.mailboxes);

  auto [supervisorCtx, cancel] = base::WithCancel(ctx);
  SharedStates states(std::move(initial), statePath, logger);
  ServiceReadiness readiness(SystemdNotifier::FromEnvironment(), cfg.imap.mailboxes.size(),
                             opts.onReady);
  // Filled before the first thread starts, so the loops read a vector that no longer changes.
  std::vector<state::State> resumes;
  for (const auto& mailbox : cfg.imap.mailboxes) resumes.push_back(states.Get(mailbox));

  // How the mailbox loops ended, written by each as it ends.
  struct Outcome {
    base::Mutex mu;
    base::Error firstError GUARDED_BY(mu);
    size_t notWatched GUARDED_BY(mu) = 0;
  } outcome;
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < cfg.imap.mailboxes.size(); ++i) {
    // i is captured by value because the loop moves on while the thread runs.
    tasks.emplace_back([&, i, supervisorCtx = supervisorCtx, cancel = cancel] {
      const std::string& mailbox = cfg.imap.mailboxes[i];
      base::Error err = RunMailbox(supervisorCtx, cfg, mailbox, resumes[i], logger, color, states,
                                   opts, readiness);
      // Cut short by the shutdown (say, while connecting): not a failure.
      if (err && ctx.Done()) {
        logger.Info("mailbox loop cut short by shutdown",
                    {logging::String("mailbox", mailbox), logging::Err(err)});
        // ctx is the caller's context, so only a shutdown from outside clears the error; after
        // another loop's failure firstError is already set and stays the one reported.
        err = {};
      }
      states.Save();
      if (err && base::Is(err, ErrMailboxNotWatched)) {
        base::MutexLock lock(outcome.mu);
        ++outcome.notWatched;
      } else if (err) {
        {
          base::MutexLock lock(outcome.mu);
          if (!outcome.firstError) outcome.firstError = err;
        }
        cancel();
      }
    });
  }
  for (auto& task : tasks) task.join();
  states.Save();
  cancel();
  base::MutexLock lock(outcome.mu);
  // With two mailboxes, one not watched and one stopped cleanly make 1 of 2 and give an empty
  // error; 2 of 2 give this one.
  if (!outcome.firstError && outcome.notWatched == cfg.imap.mailboxes.size())
    return base::Error::WithCause("no mailbox left to watch", ErrMailboxNotWatched);
  return outcome.firstError;
}

}  // namespace service
