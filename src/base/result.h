#pragma once

#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

// Ends the process with `what` on standard error: a Result used against its
// contract, in every build, since reading an absent value is undefined.
[[noreturn]] void ResultMisuse(const char* what);

// A value or an error. Marked [[nodiscard]] like Error: a returned Result must
// be looked at, or dropped on purpose with base::Ignore.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a function returns its value or its error as it is.
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {
    if (!error_) ResultMisuse("Result built from a success Error");
  }

  bool Ok() const { return value_.has_value(); }
  explicit operator bool() const { return Ok(); }

  const Error& Err() const { return error_; }

  // The value; only for a Result that holds one. Reaching for the value of
  // an error is a programming fault: every build aborts there, with the
  // reason, instead of reading an empty value.
  T& Value() & {
    check("Result::Value on an error");
    return *value_;
  }
  const T& Value() const& {
    check("Result::Value on an error");
    return *value_;
  }
  T&& Value() && {
    check("Result::Value on an error");
    return std::move(*value_);
  }

  T* operator->() {
    check("Result::operator-> on an error");
    return &*value_;
  }
  const T* operator->() const {
    check("Result::operator-> on an error");
    return &*value_;
  }
  T& operator*() & {
    check("Result::operator* on an error");
    return *value_;
  }
  const T& operator*() const& {
    check("Result::operator* on an error");
    return *value_;
  }

 private:
  void check(const char* what) const {
    if (!value_) ResultMisuse(what);
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace base
