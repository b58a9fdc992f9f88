#include "cli/startup.h"
#include "examination/in_process_examiner.h"

// The service examining in its own process, for the benchmarks that measure
// what the worker process costs.
int main(int argc, char** argv) { return cli::Main(argc, argv, examination::InProcessExaminers()); }
