#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A byte sink. Write takes all of `data` or reports why not.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// Writes to a file descriptor, one write(2) per call where the kernel allows.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;

 private:
  int fd_;
};

// Collects everything written; for tests and for building output in memory.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    text_.append(data);
    return {};
  }
  const std::string& Text() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  std::string text_;
};

Writer& Stdout();
Writer& Stderr();

}  // namespace base
