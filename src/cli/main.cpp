/*
 * Hands the shared startup the examiners that use worker processes.
 */
#include "cli/startup.h"
#include "examination/examination_worker_path.h"

int main(int argc, char** argv) { return cli::Main(argc, argv, examination::WorkerExaminers()); }
