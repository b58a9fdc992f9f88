#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

// The reasons a context ends.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class AfterFuncGuard;

// A cancellation context: a shared handle that ends once, when it is
// cancelled, when its deadline passes or when its parent ends. Copies share
// the same state.
class Context {
 public:
  // A context that never ends.
  Context();

  // Whether the context has ended.
  bool Done() const;
  // Why it ended (ErrCanceled or ErrDeadlineExceeded), or success.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `timeout` passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;
  // Blocks until the context ends.
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  friend AfterFuncGuard AfterFunc(const Context& ctx, std::function<void()> callback);
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Keeps the callback of AfterFunc: when the guard goes, a callback that has
// not started never runs, and one that is running has finished. Moving hands
// the callback on; a moved-from guard holds none.
class [[nodiscard]] AfterFuncGuard {
 public:
  // Holds no callback, until one is moved in.
  AfterFuncGuard() = default;
  ~AfterFuncGuard();
  AfterFuncGuard(AfterFuncGuard&& other) noexcept = default;
  AfterFuncGuard& operator=(AfterFuncGuard&& other) noexcept;
  AfterFuncGuard(const AfterFuncGuard&) = delete;
  AfterFuncGuard& operator=(const AfterFuncGuard&) = delete;

  // Prevents a callback that has not started and returns true then; if the
  // callback is running it waits for it to finish and returns false. Once
  // the callback ran or was stopped, and on a moved-from guard, returns
  // false.
  bool Stop();

 private:
  struct State;
  explicit AfterFuncGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;

  friend AfterFuncGuard AfterFunc(const Context& ctx, std::function<void()> callback);
};

// Runs `callback` once `ctx` ends, on the thread that ends it (the caller of
// a cancel function, or the one task that fires deadlines), or at once here
// if it has ended. Callbacks must be short and must not wait: they only wake
// what waits (set a deadline, send a signal). The callback is tied to the
// returned guard and never runs after it.
AfterFuncGuard AfterFunc(const Context& ctx, std::function<void()> callback);

}  // namespace base
