#include "app/supervisor.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace app {

base::Error run(const base::Context& ctx, const config::Config& cfg, const logging::Logger& logger,
                bool color, const options& opts) {
  // A save cut off by a crash may have left its temporary file behind.
  state::RemoveStaleTemps(cfg.Scanner.StateFilePath);
  std::vector<state::DiscardedState> discarded;
  auto loaded = state::Load(cfg.Scanner.StateFilePath, &discarded);
  state::States initial;
  if (loaded) {
    initial = std::move(*loaded);
  } else {
    // Nothing in the file can be trusted: every mailbox starts afresh.
    for (const auto& mailbox : cfg.IMAP.Mailboxes)
      discarded.push_back({mailbox, "", loaded.error()});
  }
  for (const auto& d : discarded) {
    std::vector<logging::Attr> attrs{logging::String("mailbox", d.mailbox)};
    if (!d.field.empty()) attrs.push_back(logging::String("field", d.field));
    attrs.push_back(logging::Err(d.error));
    const bool watched = std::find(cfg.IMAP.Mailboxes.begin(), cfg.IMAP.Mailboxes.end(),
                                   d.mailbox) != cfg.IMAP.Mailboxes.end();
    logger.Warn(watched ? "saved state discarded, full scan follows" : "saved state discarded",
                std::move(attrs));
  }

  auto [supervisorCtx, cancel] = base::WithCancel(ctx);
  sharedStates states(std::move(initial), cfg.Scanner.StateFilePath, logger);
  serviceReadiness readiness(systemdNotifier::FromEnvironment(), cfg.IMAP.Mailboxes.size());
  std::vector<state::State*> entries;
  for (const auto& mailbox : cfg.IMAP.Mailboxes) entries.push_back(&states.entry(mailbox));

  std::mutex firstErrorMu;
  base::Error firstError;
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < cfg.IMAP.Mailboxes.size(); ++i) {
    tasks.emplace_back([&, i, supervisorCtx = supervisorCtx, cancel = cancel] {
      const std::string& mailbox = cfg.IMAP.Mailboxes[i];
      base::Error err = runMailbox(supervisorCtx, cfg, mailbox, *entries[i], logger, color, states,
                                   opts, readiness);
      // Cut short by the shutdown (say, while connecting): not a failure.
      if (err && ctx.Done()) {
        logger.Info("mailbox loop cut short by shutdown",
                    {logging::String("mailbox", mailbox), logging::Err(err)});
        err = {};
      }
      states.save();
      if (err) {
        {
          std::lock_guard<std::mutex> lock(firstErrorMu);
          if (!firstError) firstError = err;
        }
        cancel();
      }
    });
  }
  for (auto& task : tasks) task.join();
  states.save();
  cancel();
  return firstError;
}

}  // namespace app
