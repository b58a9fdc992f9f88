#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

// A value or an error. Marked [[nodiscard]] like Error: a returned Result must
// be looked at, or dropped on purpose with base::Ignore.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a function returns its value or its error as it is.
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {
    assert(error_ && "Result built from a success Error");
  }

  bool Ok() const { return value_.has_value(); }
  explicit operator bool() const { return Ok(); }

  const Error& Err() const { return error_; }

  // The value; only for a Result that holds one. Reaching for the value of
  // an error is a programming fault: builds with assertions (debug and
  // sanitizer builds) abort there instead of reading an empty value.
  T& Value() & {
    assert(value_ && "Result::Value on an error");
    return *value_;
  }
  const T& Value() const& {
    assert(value_ && "Result::Value on an error");
    return *value_;
  }
  T&& Value() && {
    assert(value_ && "Result::Value on an error");
    return std::move(*value_);
  }

  T* operator->() {
    assert(value_ && "Result::operator-> on an error");
    return &*value_;
  }
  const T* operator->() const {
    assert(value_ && "Result::operator-> on an error");
    return &*value_;
  }
  T& operator*() & {
    assert(value_ && "Result::operator* on an error");
    return *value_;
  }
  const T& operator*() const& {
    assert(value_ && "Result::operator* on an error");
    return *value_;
  }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace base
