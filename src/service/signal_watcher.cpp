#include "service/signal_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "log/log.h"

namespace service {

namespace {

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Without a handler SIGHUP would end the service as if cleanly, and a
  // service manager would not start it again.
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits for SIGINT or SIGTERM; a SIGHUP on the way is answered with a warning.
void waitForSignal(const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGINT || sig == SIGTERM) return;
    if (sig == SIGHUP) {
      logging::Default().Warn(
          "sighup ignored: the configuration is read only at start, restart to apply changes");
    }
  }
}

}  // namespace

void BlockShutdownSignals() {
  const sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockShutdownSignals() {
  const sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StartSignalWatcher(std::function<void()> onFirst) {
  std::thread([onFirst = std::move(onFirst)] {
    const sigset_t set = shutdownSignals();
    waitForSignal(set);
    logging::Default().Info("shutdown signal received");
    onFirst();
    waitForSignal(set);
    logging::Default().Info("forced exit");
    _exit(1);
  }).detach();
}

}  // namespace service
