#pragma once

// An owned file descriptor, so that every early return closes it and no
// descriptor is closed twice.

#include "base/error.h"

namespace base {

// Move-only owner of one file descriptor; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing; returns the descriptor (or -1).
  [[nodiscard]] int Release();

  // Closes the owned descriptor, ignoring a failure, and owns `fd` instead.
  void Reset(int fd = -1);

  // Closes the owned descriptor and reports a failure as "close: <reason>".
  // The descriptor is gone either way: Linux frees it even when close is
  // interrupted, so it is never closed again (that could close a descriptor
  // another thread just opened), and EINTR counts as success. Closing when
  // nothing is owned succeeds.
  [[nodiscard]] Error Close();

 private:
  int fd_ = -1;
};

}  // namespace base
