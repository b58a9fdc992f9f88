/*
 * Shares one request counter between two processes through a memory file: Create makes and maps it
 * for the scanner, MapWorkerProgress maps the same page in the worker. The count starts at zero
 * because a new memory file reads as zeros.
 */
#include "examination/worker_progress.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/system_error.h"
#include "examination/worker_files.h"
#include "examination/worker_process.h"

namespace examination {

namespace {

constexpr size_t kPageBytes = 4096;

}  // namespace

base::Result<std::unique_ptr<WorkerProgress>> WorkerProgress::Create() {
  auto file = CreateSharedMemoryFile("quorbit-progress", kPageBytes, "worker progress");
  if (!file.Ok()) return file.Err();
  base::UniqueFd fd = std::move(*file);
  void* data = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (data == MAP_FAILED) return base::SystemError("map worker progress");
  return std::unique_ptr<WorkerProgress>(
      new WorkerProgress(std::move(fd), static_cast<uint64_t*>(data)));
}

void WorkerProgress::unmap(uint64_t* count) { munmap(count, kPageBytes); }

uint64_t* MapWorkerProgress() {
  struct stat info {};
  // Without a progress page this number may be closed or something else; a shorter file is refused
  // too, since the mapping expects a full page.
  if (fstat(kWorkerProgress, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size < static_cast<off_t>(kPageBytes))
    return nullptr;
  // Once mapped, the descriptor is no longer needed.
  const base::UniqueFd progress(kWorkerProgress);
  void* data = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, progress.Get(), 0);
  // On null, RunExaminationWorker sends each answer before it waits for another request.
  return data == MAP_FAILED ? nullptr : static_cast<uint64_t*>(data);
}

}  // namespace examination
