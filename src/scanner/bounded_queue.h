#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace scanner {

// A first-in, first-out hand-over between two threads whose items are kept
// below a total cost (an item is always let in when the queue is empty).
// Close() ends the hand-over: waiting producers and consumers return at once.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t maxCost) : maxCost_(maxCost) {}

  // Waits for room; false when the queue was closed.
  bool Push(T item, size_t cost) EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      while (!closed_ && !items_.empty() && cost_ + cost > maxCost_) changed_.Wait(lock);
      if (closed_) return false;
      items_.emplace_back(std::move(item), cost);
      cost_ += cost;
    }
    changed_.NotifyAll();
    return true;
  }

  // Lets the item in without waiting, for a producer that must not block
  // here; WaitForRoom keeps such a producer near the bound.
  bool PushNow(T item, size_t cost) EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (closed_) return false;
      items_.emplace_back(std::move(item), cost);
      cost_ += cost;
    }
    changed_.NotifyAll();
    return true;
  }

  // Waits until the queued items cost less than the bound; false when the
  // queue was closed.
  bool WaitForRoom() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    while (!closed_ && cost_ >= maxCost_) changed_.Wait(lock);
    return !closed_;
  }

  // Waits for an item; nothing when the queue was closed or finished and is empty.
  std::optional<T> Pop() EXCLUDES(mu_) {
    std::optional<T> item;
    {
      base::MutexLock lock(mu_);
      while (!closed_ && !finished_ && items_.empty()) changed_.Wait(lock);
      item = take();
    }
    if (item) changed_.NotifyAll();
    return item;
  }

  // An item if one is there; otherwise nothing, and `ended` tells whether
  // more can come.
  std::optional<T> TryPop(bool* ended) EXCLUDES(mu_) {
    std::optional<T> item;
    {
      base::MutexLock lock(mu_);
      *ended = closed_ || (finished_ && items_.empty());
      item = take();
    }
    if (item) changed_.NotifyAll();
    return item;
  }

  // No more items will come; those queued can still be taken.
  void Finish() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      finished_ = true;
    }
    changed_.NotifyAll();
  }

  // Drops everything; Push and Pop return at once from now on.
  void Close() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      closed_ = true;
    }
    changed_.NotifyAll();
  }

 private:
  std::optional<T> take() REQUIRES(mu_) {
    if (closed_ || items_.empty()) return std::nullopt;
    auto [item, cost] = std::move(items_.front());
    items_.pop_front();
    cost_ -= cost;
    return std::move(item);
  }

  const size_t maxCost_;
  base::Mutex mu_;
  base::CondVar changed_;
  std::deque<std::pair<T, size_t>> items_ GUARDED_BY(mu_);
  size_t cost_ GUARDED_BY(mu_) = 0;
  bool finished_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace scanner
