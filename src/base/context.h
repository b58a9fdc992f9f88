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
  friend std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> callback);
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Runs `callback` once `ctx` ends, on the thread that ends it (the caller of
// a cancel function, or the one task that fires deadlines), or at once here
// if it has ended. Callbacks must be short and must not wait: they only wake
// what waits (set a deadline, send a signal). The returned stop function
// prevents a callback that has not started and returns true then; if the
// callback is running it waits for it to finish and returns false.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> callback);

}  // namespace base
