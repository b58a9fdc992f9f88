#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "scrutel/records.h"

namespace scrutel::testing {

// Keeps every line; safe to call from the runner's task.
class CapturingLogger : public Logger {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace scrutel::testing
