#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

// A value or an error.
template <typename T>
class Result {
 public:
  // Implicit, so that a function returns its value or its error as it is.
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {
    assert(error_ && "Result built from a success Error");
  }

  bool Ok() const { return value_.has_value(); }
  explicit operator bool() const { return Ok(); }

  const Error& Err() const { return error_; }

  T& Value() & { return *value_; }
  const T& Value() const& { return *value_; }
  T&& Value() && { return std::move(*value_); }

  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace base
