// quorbit-examine: the examination worker the service starts for each
// mailbox. It parses the messages the service hands it over its socket, in a
// process of its own with resource limits, and links only the parsers, so
// that it starts quickly and the service itself stays small.
#include "base/heap.h"
#include "examination/worker_process.h"

int main() {
  base::RetainFreedMemory();
  return examination::RunExaminationWorker();
}
