/*
 * Turns SIGINT and SIGTERM into a two-step stop: a detached thread takes the first with sigwait
 * and runs the callback, then ends the process with status 1 on the second. The signals must
 * already be blocked in all threads, or one may be delivered normally instead of reaching sigwait.
 */
#include "app/signal_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "log/log.h"

namespace app {

namespace {

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void waitForSignal(const sigset_t& set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0 && (sig == SIGINT || sig == SIGTERM)) return;
  }
}

}  // namespace

void blockShutdownSignals() {
  const sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockShutdownSignals() {
  const sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void startSignalWatcher(std::function<void()> onFirst) {
  std::thread([onFirst = std::move(onFirst)] {
    const sigset_t set = shutdownSignals();
    waitForSignal(set);
    logging::Default().Info("shutdown signal received");
    onFirst();
    waitForSignal(set);
    logging::Default().Info("forced exit");
    // _exit skips destructors and atexit handlers, so a stuck shutdown cannot delay it.
    _exit(1);
  }).detach();
}

}  // namespace app
