#include "examination/worker_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "base/heap.h"
#include "base/unique_fd.h"
#include "examination/examination.h"
#include "examination/examination_protocol.h"
#include "examination/worker_progress.h"
#include "examination/worker_sandbox.h"
#ifdef QUORBIT_TEST_HOOKS
#include "examination/test_faults.h"
#endif

namespace examination {

namespace {

// Reads the scanner's requests through a buffer, so that heads sent ahead of
// their answers arrive with one system call.
class RequestReader {
 public:
  explicit RequestReader(int fd) : fd_(fd) {}

  // Whether a request has begun to arrive, without waiting.
  bool Available() { return begin_ < end_ || receive(MSG_DONTWAIT); }

  // Waits for the next request; memory from the last message goes back to
  // the system when none follows soon.
  void Await() {
    if (begin_ < end_) return;
    if (receive(MSG_DONTWAIT) || ended_) return;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 2000) == 0) base::ReleaseFreedMemory();
  }

  // Exactly `size` bytes; false at the end of the stream or on an error.
  bool Read(char* out, size_t size) {
    while (size > 0) {
      if (begin_ == end_) {
        if (size >= sizeof buffer_) return readDirect(out, size);  // a message's bytes
        if (!receive(0)) return false;
      }
      const size_t n = std::min(size, end_ - begin_);
      std::memcpy(out, buffer_ + begin_, n);
      begin_ += n;
      out += n;
      size -= n;
    }
    return true;
  }

 private:
  bool receive(int flags) {
    for (;;) {
      const ssize_t n = recv(fd_, buffer_, sizeof buffer_, flags);
      if (n > 0) {
        begin_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) ended_ = true;
      return false;
    }
  }

  bool readDirect(char* out, size_t size) {
    while (size > 0) {
      const ssize_t n = recv(fd_, out, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int fd_;
  char buffer_[4096];
  size_t begin_ = 0, end_ = 0;
  bool ended_ = false;
};

bool writeFull(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Answers are held back while more requests wait, so that the scanner wakes
// once for several, but only this many and this long.
constexpr size_t kMaxHeldAnswers = 8;
constexpr auto kMaxHoldTime = std::chrono::milliseconds(5);

// The message buffer is kept for the next message up to this size.
constexpr size_t kKeptBufferBytes = 4 << 20;

[[noreturn]] void outOfMemory() { _exit(kExitOutOfMemory); }

int fail(const base::Error& err) {
  const std::string line = "quorbit examination worker: " + err.Message() + "\n";
  (void)writeFull(STDERR_FILENO, line);
  return 1;
}

// Ends this process as soon as the service is gone, even in the middle of a
// message. The kernel's parent-death signal would come when the thread that
// started the worker ends, and the service starts workers from threads that
// end long before it does; so a thread here watches the service process.
void endWithTheService() {
  const pid_t service = getppid();
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, service, 0));
  if (pidfd < 0 || getppid() != service) _exit(1);  // already gone
  std::thread([pidfd] {
    pollfd p{pidfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    _exit(1);
  }).detach();
}

// The scanner's message ring, mapped for reading; empty without one.
std::string_view mapRing() {
  struct stat info {};
  if (fstat(kWorkerRing, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return {};
  const auto size = static_cast<size_t>(info.st_size);
  // Once mapped, the descriptor is no longer needed.
  const base::UniqueFd ring(kWorkerRing);
  void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, ring.Get(), 0);
  if (data == MAP_FAILED) return {};
  return {static_cast<const char*>(data), size};
}

}  // namespace

int RunExaminationWorker() {
  struct stat socketInfo {};
  if (fstat(kWorkerSocket, &socketInfo) != 0 || !S_ISSOCK(socketInfo.st_mode))
    return fail(base::Error::New("started without the scanner's socket"));
  // The scanner ends the worker by closing the socket; signals meant for the
  // service (a terminal's ^C, the service manager's SIGTERM) must not end it
  // in the middle of a message.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_IGN);
  endWithTheService();
  std::set_new_handler(outOfMemory);
  const std::string_view ring = mapRing();
  if (auto err = ForbidFileWrites()) return fail(err);
  if (auto err = ForbidNetwork()) return fail(err);

  // Holding answers back is safe only while the scanner can tell which
  // message this worker was on if it dies.
  uint64_t* const begun = MapWorkerProgress();
  uint64_t begunCount = 0;
  std::string held;  // framed answers not sent yet
  size_t heldCount = 0;
  auto heldSince = std::chrono::steady_clock::now();

  [[maybe_unused]] uint64_t addressSpace = 0;  // as last set
  std::string buffer;
  RequestReader requests(kWorkerSocket);
  for (;;) {
    if (heldCount > 0 &&
        (begun == nullptr || heldCount >= kMaxHeldAnswers ||
         std::chrono::steady_clock::now() - heldSince >= kMaxHoldTime || !requests.Available())) {
      if (!writeFull(kWorkerSocket, held)) return 0;
      held.clear();
      heldCount = 0;
    }
    requests.Await();
    char headBytes[kRequestHeadSize];
    if (!requests.Read(headBytes, sizeof headBytes)) return 0;  // the scanner is done
    auto head = DecodeRequestHead({headBytes, sizeof headBytes});
    if (!head) return fail(head.Err());
#ifndef __SANITIZE_ADDRESS__
    // The address sanitizer reserves far more address space than any limit;
    // its own memory limit is set through the environment instead.
    if (head->memoryBytes != addressSpace) {
      if (auto err = LimitAddressSpace(head->memoryBytes)) return fail(err);
      addressSpace = head->memoryBytes;
    }
#endif
    if (auto err = AllowMoreCPUSeconds(head->cpuSeconds)) return fail(err);
    std::string_view message;
    if (head->ringOffset != kNotInRing) {
      if (head->ringOffset > ring.size() || head->messageSize > ring.size() - head->ringOffset)
        return fail(base::Error::New("message outside the ring"));
      message = ring.substr(head->ringOffset, head->messageSize);
    } else {
      // One buffer for all messages: no fresh pages to fault in for each.
      if (buffer.size() < head->messageSize) buffer.resize(head->messageSize);
      message = std::string_view(buffer.data(), head->messageSize);
      if (!requests.Read(buffer.data(), message.size())) return 0;
    }
    if (begun != nullptr) __atomic_store_n(begun, ++begunCount, __ATOMIC_RELAXED);
#ifdef QUORBIT_TEST_HOOKS
    TriggerTestFault(message);
#endif
    const std::string answer = EncodeExamination(Examine(message, head->collectNames));
    if (heldCount++ == 0) heldSince = std::chrono::steady_clock::now();
    held += FrameHeader(answer.size());
    held += answer;
    if (buffer.size() > kKeptBufferBytes) std::string().swap(buffer);  // a rare large one
  }
}

}  // namespace examination
