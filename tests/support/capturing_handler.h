#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace testsupport {

// A record as handled, with the attributes preset through Logger::With.
struct CapturedRecord {
  logging::Record record;
  std::vector<logging::Attr> preset;
};

// Keeps every record in memory; a test can wait for a number of them.
class CapturingHandler : public logging::Handler {
 public:
  CapturingHandler() : sink_(std::make_shared<Sink>()) {}

  bool Enabled(logging::Level) const override { return true; }

  base::Error Handle(const logging::Record& record) const override {
    {
      std::lock_guard<std::mutex> lock(sink_->mu);
      sink_->records.push_back({record, preset_});
    }
    sink_->cv.notify_all();
    return {};
  }

  logging::HandlerPtr WithAttrs(std::vector<logging::Attr> attrs) const override {
    auto derived = std::make_shared<CapturingHandler>(*this);
    derived->preset_.insert(derived->preset_.end(), attrs.begin(), attrs.end());
    return derived;
  }

  logging::HandlerPtr WithGroup(std::string_view) const override {
    return std::make_shared<CapturingHandler>(*this);
  }

  // Waits until at least `count` records arrived or `timeout` passed.
  bool WaitForRecords(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(sink_->mu);
    return sink_->cv.wait_for(lock, timeout, [&] { return sink_->records.size() >= count; });
  }

  std::vector<CapturedRecord> Records() const {
    std::lock_guard<std::mutex> lock(sink_->mu);
    return sink_->records;
  }

 private:
  struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<CapturedRecord> records;
  };
  std::shared_ptr<Sink> sink_;
  std::vector<logging::Attr> preset_;
};

}  // namespace testsupport
