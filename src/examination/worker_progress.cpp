#include "examination/worker_progress.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "examination/worker_files.h"
#include "examination/worker_process.h"

namespace examination {

namespace {

constexpr size_t kPageBytes = 4096;

}  // namespace

base::Result<std::unique_ptr<WorkerProgress>> WorkerProgress::Create() {
  auto file = CreateSharedMemoryFile("quorbit-progress", kPageBytes, "worker progress");
  if (!file.Ok()) return file.Err();
  const int fd = *file;
  void* data = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    auto err = SystemError("map worker progress");
    close(fd);
    return err;
  }
  return std::unique_ptr<WorkerProgress>(new WorkerProgress(fd, static_cast<uint64_t*>(data)));
}

WorkerProgress::~WorkerProgress() {
  munmap(count_, kPageBytes);
  close(fd_);
}

uint64_t* MapWorkerProgress() {
  struct stat info {};
  if (fstat(kWorkerProgress, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size < static_cast<off_t>(kPageBytes))
    return nullptr;
  void* data = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, kWorkerProgress, 0);
  close(kWorkerProgress);
  return data == MAP_FAILED ? nullptr : static_cast<uint64_t*>(data);
}

}  // namespace examination
