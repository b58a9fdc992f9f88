#include <string>
#include <vector>

#include "app/signal_watcher.h"
#include "app/startup.h"
#include "base/heap.h"

int main(int argc, char** argv) {
  base::RetainFreedMemory();
  // Blocked before any thread starts, so that in service mode only the signal
  // watcher receives them; the other modes unblock them again.
  app::BlockShutdownSignals();
  std::vector<std::string> args(argv, argv + argc);
  return app::RunStartup(args);
}
