#include "examination/examination_worker.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/ignore.h"
#include "examination/examination_protocol.h"
#include "examination/worker_process.h"

extern char** environ;

namespace examination {

namespace {

using Clock = std::chrono::steady_clock;

// An answer holds a few names and texts; a larger one comes from a worker
// that went wrong.
constexpr uint64_t kMaxAnswerBytes = 64 << 20;

// How long a worker whose socket closed may take to finish exiting.
constexpr std::chrono::seconds kExitGrace{5};

#ifdef QUORBIT_TEST_HOOKS
// Test builds take shorter limits from the environment, so that the tests of
// a hanging or greedy worker finish quickly.
void applyTestLimits(WorkerLimits& limits) {
  if (const char* v = std::getenv("QUORBIT_TEST_WORKER_CPU_SECONDS"))
    limits.cpuPerMessage = std::chrono::seconds(std::atoi(v));
  if (const char* v = std::getenv("QUORBIT_TEST_WORKER_ANSWER_SECONDS"))
    limits.answerTime = std::chrono::seconds(std::atoi(v));
  if (const char* v = std::getenv("QUORBIT_TEST_WORKER_MEMORY_MB"))
    limits.addressSpace = static_cast<uint64_t>(std::atoll(v)) << 20;
}
#endif

// This process's environment, with the sanitizer's memory limit in test builds.
std::vector<std::string> workerEnvironment([[maybe_unused]] const WorkerLimits& limits) {
  std::vector<std::string> env;
  std::string sanitizerOptions;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("ASAN_OPTIONS=")) {
      sanitizerOptions = text.substr(text.find('=') + 1);
    } else {
      env.emplace_back(text);
    }
  }
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's address space cannot be capped; it caps resident memory.
  if (!sanitizerOptions.empty()) sanitizerOptions += ':';
  sanitizerOptions += "hard_rss_limit_mb=" + std::to_string(limits.addressSpace >> 20);
#endif
  if (!sanitizerOptions.empty()) env.push_back("ASAN_OPTIONS=" + sanitizerOptions);
  return env;
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

Examination failed(base::Error err) {
  Examination exam;
  exam.walkError = std::move(err);
  return exam;
}

}  // namespace

ExaminationWorker::ExaminationWorker(std::string executable, WorkerLimits limits)
    : executable_(std::move(executable)), limits_(limits) {
#ifdef QUORBIT_TEST_HOOKS
  applyTestLimits(limits_);
#endif
}

ExaminationWorker::~ExaminationWorker() { stop(); }

base::Error ExaminationWorker::start() {
  if (!ringTried_) {
    // Without it, messages go through the socket.
    ringTried_ = true;
    if (auto ring = MessageRing::Create(); ring.Ok()) ring_ = std::move(*ring);
  }
  // A fresh count for each worker; without one, the worker answers each
  // message at once.
  progress_.reset();
  if (auto progress = WorkerProgress::Create(); progress.Ok()) progress_ = std::move(*progress);
  answersFromWorker_ = 0;

  base::SpawnOptions options;
  options.path = executable_;
  options.args = {"quorbit-examination-worker"};
  options.environment = workerEnvironment(limits_);
  options.socketChildFd = kWorkerSocket;
  // Non-blocking, so that sending and receiving interleave in exchange.
  options.socketNonBlocking = true;
  if (ring_) options.fds.push_back({ring_->ReadOnlyFd(), kWorkerRing});
  if (progress_) options.fds.push_back({progress_->Fd(), kWorkerProgress});
  options.closeFrom = kWorkerProgress + 1;
  options.resetSignals = true;
  // A process group of its own: a terminal's signals are for the service.
  options.ownProcessGroup = true;
  auto child = base::ChildProcess::Spawn(options);
  if (!child.Ok()) return child.Err();
  child_ = std::move(*child);
  return {};
}

// Writes what the running worker has not been sent yet, as far as the socket
// takes it; false when the worker stopped reading (it may still have
// answered earlier requests).
bool ExaminationWorker::sendPending(bool* progressed) {
  for (Request& r : pending_) {
    if (r.decided) continue;
    while (r.sent < r.head.size() + r.message.size()) {
      const size_t inHead = std::min(r.sent, r.head.size());
      const size_t inMessage = r.sent - inHead;
      iovec parts[2] = {
          {const_cast<char*>(r.head.data()) + inHead, r.head.size() - inHead},
          {const_cast<char*>(r.message.data()) + inMessage, r.message.size() - inMessage}};
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = 2;
      const ssize_t n = sendmsg(child_.Socket().Get(), &msg, MSG_NOSIGNAL);
      if (n > 0) {
        r.sent += static_cast<size_t>(n);
        *progressed = true;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && errno == EAGAIN;
      }
    }
  }
  return true;
}

// Whether a request the running worker is to get is not fully sent.
bool ExaminationWorker::unsentLeft() const {
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (!it->decided) return it->sent < it->head.size() + it->message.size();
  }
  return false;
}

// The pending request the worker was examining when it ended: it had
// answered every one before it, perhaps without sending all the answers.
// The oldest when the worker ended between messages or gave no count.
size_t ExaminationWorker::indexOfBegun() const {
  if (!progress_) return 0;
  const uint64_t begun = progress_->Begun();
  if (begun <= answersFromWorker_) return 0;
  uint64_t before = begun - answersFromWorker_ - 1;  // requests it finished first
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].decided) continue;
    if (before == 0) return i;
    --before;
  }
  return 0;
}

// Sends what is pending and reads the answer to the oldest request.
ExaminationWorker::Outcome ExaminationWorker::exchange(std::string* answer) {
  const auto deadline = Clock::now() + limits_.answerTime;
  bool canSend = true;
  for (;;) {
    // Answers arrive in order; one read may bring several.
    if (received_.size() >= kFrameHeaderSize) {
      const uint64_t size = FrameSize(received_);
      if (size > kMaxAnswerBytes) return Outcome::kMalformed;
      if (received_.size() - kFrameHeaderSize >= size) {
        answer->assign(received_, kFrameHeaderSize, size);
        received_.erase(0, kFrameHeaderSize + size);
        return Outcome::kAnswered;
      }
    }
    bool progressed = false;
    if (canSend) canSend = sendPending(&progressed);
    char chunk[16384];
    const ssize_t n = recv(child_.Socket().Get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      received_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return Outcome::kEnded;
    if (progressed) continue;
    const bool unsent = canSend && unsentLeft();
    pollfd p{child_.Socket().Get(), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0};
    const int ready = poll(&p, 1, millisecondsUntil(deadline));
    if (ready == 0) return Outcome::kTimedOut;
    if (ready < 0 && errno != EINTR) return Outcome::kEnded;
  }
}

std::string ExaminationWorker::reap(bool killedForTime) {
  bool exited = false;
  if (!killedForTime) {
    const auto ended = child_.WaitFor(kExitGrace);
    exited = ended.Ok() && ended->has_value();
  }
  if (!exited) (void)child_.Kill(SIGKILL);
  const auto status = child_.Wait();
  child_ = base::ChildProcess();           // also closes the socket
  received_.clear();                       // the start of an answer that never ended
  for (Request& r : pending_) r.sent = 0;  // the next worker gets them again

  if (killedForTime) return "no answer within " + std::to_string(limits_.answerTime.count()) + "s";
  if (!status.Ok()) return "ended";
  if (!status->Exited() && status->signal == SIGXCPU) return "cpu time limit exceeded";
  if (status->Exited() && status->code == kExitOutOfMemory) return "memory limit exceeded";
  return status->Describe();
}

void ExaminationWorker::stop() {
  if (child_.Pid() < 0) return;
  (void)child_.Kill(SIGKILL);
  (void)reap(false);
}

void ExaminationWorker::Prepare() {
  if (child_.Pid() < 0) {
    base::Ignore(start(),
                 "a worker that did not start is started again by the next Collect, which "
                 "reports the failure with the message it concerns");
  }
}

void ExaminationWorker::Submit(std::string message, bool collectNames) {
  RequestHead head;
  head.collectNames = collectNames;
  head.cpuSeconds = static_cast<uint32_t>(limits_.cpuPerMessage.count());
  head.memoryBytes = limits_.addressSpace;
  head.messageSize = message.size();
  if (ring_) {
    if (auto offset = ring_->Place(message)) {
      head.ringOffset = *offset;
      message = {};
    }
  }
  pending_.push_back(
      {EncodeRequestHead(head), std::move(message), head.ringOffset != kNotInRing, 0, {}});
}

void ExaminationWorker::finishOldest() {
  if (pending_.front().inRing) ring_->ReleaseOldest();
  pending_.pop_front();
}

void ExaminationWorker::Abandon() {
  // A worker that was sent any of them would answer them next.
  if (!pending_.empty()) stop();
  pending_.clear();
  if (ring_) ring_->ReleaseAll();
}

void ExaminationWorker::ReleaseMemory() {
  // A waiting worker only holds memory; the next message starts a new one.
  if (pending_.empty()) stop();
  if (ring_) ring_->ReleaseMemory();
}

Examination ExaminationWorker::Collect(const base::Context& ctx) {
  if (pending_.empty()) return failed(base::Error::New("examination worker: nothing submitted"));
  for (;;) {
    if (pending_.front().decided) {
      Examination exam = std::move(*pending_.front().decided);
      finishOldest();
      return exam;
    }
    if (child_.Pid() < 0) {
      if (auto err = start()) {
        finishOldest();
        return failed(base::Wrap("examination worker", err));
      }
    }
    std::string answer;
    // A shutdown does not wait for a slow message.
    const Outcome result = [&] {
      const auto killing = base::AfterFunc(ctx, [pid = child_.Pid()] { kill(pid, SIGKILL); });
      return exchange(&answer);
    }();

    if (result == Outcome::kMalformed) {
      finishOldest();
      stop();
      return failed(base::Error::New("examination worker: bad answer: too large"));
    }
    if (result == Outcome::kAnswered) {
      ++answersFromWorker_;
      finishOldest();
      auto exam = DecodeExamination(answer);
      if (exam) return std::move(*exam);
      stop();
      return failed(base::Wrap("examination worker: bad answer", exam.Err()));
    }
    const size_t culprit = indexOfBegun();
    const std::string what = reap(result == Outcome::kTimedOut);
    if (auto err = ctx.Err()) {
      finishOldest();
      return failed(base::Wrap("examination worker", err));
    }
    Examination failure = failed(base::Errorf("examination worker: {}", what));
    if (culprit == 0) {
      finishOldest();
      return failure;
    }
    // The oldest was examined, but its answer died with the worker: a new
    // worker gets it again, without the message that ended this one.
    pending_[culprit].decided = std::move(failure);
  }
}

}  // namespace examination
