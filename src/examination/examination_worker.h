#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/child_process.h"
#include "base/context.h"
#include "examination/examination.h"
#include "examination/examiner.h"
#include "examination/message_ring.h"
#include "examination/worker_progress.h"

namespace examination {

inline constexpr uint64_t kWorkerAddressSpace = uint64_t{1} << 30;
inline constexpr std::chrono::seconds kWorkerCPUPerMessage{30};
inline constexpr std::chrono::seconds kWorkerAnswerTime{60};

// What one examination in the worker may use.
struct WorkerLimits {
  uint64_t addressSpace = kWorkerAddressSpace;
  std::chrono::seconds cpuPerMessage = kWorkerCPUPerMessage;
  std::chrono::seconds answerTime = kWorkerAnswerTime;  // wall clock, then the worker is killed
};

// Runs examinations in a separate worker process, so that a parser that
// crashes, spins or eats memory on a hostile message costs only that
// message. Submitted messages are written to the worker while it works on
// earlier ones, so it never waits for the next. The worker is started on
// first use and again after it died (it is then sent again what it had not
// answered); it ends with this object. Not safe for concurrent use.
class ExaminationWorker : public Examiner {
 public:
  // `executable` is started in its worker mode (see worker_process.h).
  ExaminationWorker(std::string executable, WorkerLimits limits);
  ~ExaminationWorker() override;
  ExaminationWorker(const ExaminationWorker&) = delete;
  ExaminationWorker& operator=(const ExaminationWorker&) = delete;

  // Starts the worker now rather than on first use, so that its start
  // overlaps other work; a failure shows on the first Collect.
  void Prepare();

  void Submit(std::string message, bool collectNames) override;
  // A worker that fails gives an examination whose walk error says what
  // happened ("examination worker: ...").
  Examination Collect(const base::Context& ctx) override;
  void Abandon() override;
  void ReleaseMemory() override;
  size_t Pending() const override { return pending_.size(); }

  // The running worker's process id, or -1.
  pid_t Pid() const { return child_.Pid(); }

 private:
  enum class Outcome { kAnswered, kEnded, kTimedOut, kMalformed };
  struct Request {
    std::string head;
    std::string message;  // empty when it lies in the ring
    bool inRing = false;
    size_t sent = 0;  // bytes of head and message the running worker has
    // Set when a worker died on this one while earlier ones were still
    // unanswered: it is not sent again and is given when its turn comes.
    std::optional<Examination> decided;
  };

  base::Error start();
  Outcome exchange(std::string* answer);
  bool sendPending(bool* progressed);
  bool unsentLeft() const;
  size_t indexOfBegun() const;
  std::string reap(bool killedForTime);
  void stop();
  void finishOldest();

  std::string executable_;
  WorkerLimits limits_;
  std::deque<Request> pending_;
  std::string received_;                      // from the worker, not yet taken as answers
  std::unique_ptr<MessageRing> ring_;         // made on first use; none if that failed
  std::unique_ptr<WorkerProgress> progress_;  // the running worker's, if it has one
  uint64_t answersFromWorker_ = 0;            // taken from the running worker
  bool ringTried_ = false;
  base::ChildProcess child_;  // none (no process id) while no worker runs
};

}  // namespace examination
