#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "examination/examiner.h"

namespace examination {

// Examines in this process, when collected: for tests, and for measuring
// what the worker process costs. The service links only the worker.
class InProcessExaminer : public Examiner {
 public:
  void Submit(std::string message, bool collectNames) override {
    queue_.emplace_back(std::move(message), collectNames);
  }
  Examination Collect(const base::Context&) override {
    auto [message, collectNames] = std::move(queue_.front());
    queue_.pop_front();
    return examination::Examine(message, collectNames);
  }
  void Abandon() override { queue_.clear(); }
  size_t Pending() const override { return queue_.size(); }

 private:
  std::deque<std::pair<std::string, bool>> queue_;
};

inline ExaminerFactory InProcessExaminers() {
  return []() -> base::Result<std::unique_ptr<Examiner>> {
    return std::unique_ptr<Examiner>(std::make_unique<InProcessExaminer>());
  };
}

}  // namespace examination
