/*
 * Runs one thread per configured mailbox over a shared set of resume points and returns the first
 * error. The saved states are loaded and old spellings adopted before any thread starts; each
 * thread saves when its mailbox ends, and a last save follows the joins. A mailbox that fails
 * cancels the context shared by all, while one that ends without error leaves the others running.
 */
#include "app/supervisor.h"

#include <thread>
#include <vector>

#include "imapclient/mailbox_name.h"

namespace app {

namespace {

// Earlier versions kept the resume point of a name written in modified UTF-7
// under that spelling; the configured names are now in UTF-8.
void adoptEncodedNames(state::States& states, const std::vector<std::string>& mailboxes) {
  for (const auto& mailbox : mailboxes) {
    auto wire = imapclient::MailboxWireName(mailbox);
    // An entry already under the UTF-8 name wins. Otherwise "Entw&APw-rfe", for example, is
    // re-keyed to "Entwürfe" with its resume point intact.
    if (!wire.ok() || *wire == mailbox || states.Mailboxes.count(mailbox)) continue;
    auto old = states.Mailboxes.extract(*wire);
    if (old) {
      old.key() = mailbox;
      states.Mailboxes.insert(std::move(old));
    }
  }
}

}  // namespace

base::Error run(const base::Context& ctx, const config::Config& cfg, const logging::Logger& logger,
                bool color, const options& opts) {
  // A save cut off by a crash may have left its temporary file behind.
  state::RemoveStaleTemps(cfg.Scanner.StateFilePath);
  auto loaded = state::Load(cfg.Scanner.StateFilePath);
  state::States initial;
  if (loaded) {
    initial = std::move(*loaded);
  } else {
    // A failed load is not fatal: the run goes on with empty states.
    logger.Warn("load state", {logging::Err(loaded.error())});
  }
  adoptEncodedNames(initial, cfg.IMAP.Mailboxes);

  auto [supervisorCtx, cancel] = base::WithCancel(ctx);
  sharedStates states(std::move(initial), cfg.Scanner.StateFilePath, logger);
  serviceReadiness readiness(systemdNotifier::FromEnvironment(), cfg.IMAP.Mailboxes.size());
  std::vector<state::State*> entries;
  // Looked up before the threads start; the pointers must stay valid until the joins.
  for (const auto& mailbox : cfg.IMAP.Mailboxes) entries.push_back(&states.entry(mailbox));

  std::mutex firstErrorMu;
  base::Error firstError;
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < cfg.IMAP.Mailboxes.size(); ++i) {
    tasks.emplace_back([&, i, supervisorCtx = supervisorCtx, cancel = cancel] {
      const std::string& mailbox = cfg.IMAP.Mailboxes[i];
      base::Error err = runMailbox(supervisorCtx, cfg, mailbox, *entries[i], logger, color, states,
                                   opts, readiness);
      states.save();
      if (err) {
        {
          std::lock_guard<std::mutex> lock(firstErrorMu);
          // Later errors, often just the result of the cancel below, do not replace the first.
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
