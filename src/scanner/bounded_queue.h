#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace scanner {

// A first-in, first-out hand-over between two threads whose items are kept
// below a total cost (an item is always let in when the queue is empty).
// Close() ends the hand-over: waiting producers and consumers return at once.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t maxCost) : maxCost_(maxCost) {}

  // Waits for room; false when the queue was closed.
  bool Push(T item, size_t cost) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || items_.empty() || cost_ + cost <= maxCost_; });
    if (closed_) return false;
    items_.emplace_back(std::move(item), cost);
    cost_ += cost;
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  // Lets the item in without waiting, for a producer that must not block
  // here; WaitForRoom keeps such a producer near the bound.
  bool PushNow(T item, size_t cost) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.emplace_back(std::move(item), cost);
      cost_ += cost;
    }
    changed_.notify_all();
    return true;
  }

  // Waits until the queued items cost less than the bound; false when the
  // queue was closed.
  bool WaitForRoom() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || cost_ < maxCost_; });
    return !closed_;
  }

  // Waits for an item; nothing when the queue was closed or finished and is empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || finished_ || !items_.empty(); });
    return take(lock);
  }

  // An item if one is there; otherwise nothing, and `ended` tells whether
  // more can come.
  std::optional<T> TryPop(bool* ended) {
    std::unique_lock lock(mu_);
    *ended = closed_ || (finished_ && items_.empty());
    return take(lock);
  }

  // No more items will come; those queued can still be taken.
  void Finish() { set(finished_); }
  // Drops everything; Push and Pop return at once from now on.
  void Close() { set(closed_); }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (closed_ || items_.empty()) return std::nullopt;
    auto [item, cost] = std::move(items_.front());
    items_.pop_front();
    cost_ -= cost;
    lock.unlock();
    changed_.notify_all();
    return std::move(item);
  }

  void set(bool& flag) {
    {
      std::lock_guard lock(mu_);
      flag = true;
    }
    changed_.notify_all();
  }

  const size_t maxCost_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::pair<T, size_t>> items_;
  size_t cost_ = 0;
  bool finished_ = false;
  bool closed_ = false;
};

}  // namespace scanner
