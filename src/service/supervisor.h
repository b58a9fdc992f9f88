#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "log/log.h"
#include "service/options.h"
#include "service/service_readiness.h"
#include "state/state.h"

namespace service {

// The resume points of every mailbox, shared by the mailbox loops. Each loop
// keeps its own resume point and publishes a copy after every change; saves
// happen under the same lock, so they never overlap and always see complete
// resume points.
class SharedStates {
 public:
  SharedStates(state::States states, std::string path, logging::Logger logger)
      : states_(std::move(states)), path_(std::move(path)), logger_(std::move(logger)) {}

  // The resume point of `mailbox` as saved (fresh when there is none); its
  // entry is kept from now on.
  state::State Get(const std::string& mailbox) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return states_.ForMailbox(mailbox);
  }

  // Replaces the resume point of `mailbox`; the next save writes it.
  void Publish(const std::string& mailbox, const state::State& resume) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    states_.ForMailbox(mailbox) = resume;
  }

  // Writes the whole record; a failure is logged and the service goes on.
  void Save() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (auto err = states_.Save(path_)) logger_.Error("save state", {logging::Err(err)});
  }

 private:
  base::Mutex mu_;
  state::States states_ GUARDED_BY(mu_);
  const std::string path_;
  const logging::Logger logger_;
};

// A mailbox the service cannot tag in (read-only, or its server keeps no
// custom keywords): that mailbox is not watched, the others go on. Returned by
// run as well when no mailbox is left to watch.
extern const base::Error ErrMailboxNotWatched;

// Where preview mode keeps its resume points: apart from those of apply mode,
// so that a preview never moves apply mode past an untagged invoice.
std::string PreviewStatePath(const std::string& path);

// Runs one mailbox loop per configured mailbox until all have ended; returns
// the first error of any of them.
base::Error Run(const base::Context& ctx, const config::Config& cfg, const logging::Logger& logger,
                bool color, const Options& opts);

// One mailbox: connect, select, start-up scan, info message, then wait for
// new mail until the context ends. A stop through the context is a clean end
// at any point; every other end is an error.
base::Error RunMailbox(const base::Context& ctx, const config::Config& cfg,
                       const std::string& mailbox, state::State resume,
                       const logging::Logger& logger, bool color, SharedStates& states,
                       const Options& opts, ServiceReadiness& readiness);

}  // namespace service
