#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"
#include "base/unique_handle.h"

namespace examination {

// Shared memory through which the scanner hands messages to its examination
// worker, so that a message is copied once instead of twice through a
// socket. The scanner places a message after the regions in use and tells
// the worker where it is; regions are given back in the order they were
// taken, as the worker answers in order.
class MessageRing {
 public:
  static constexpr size_t kBytes = 2 << 20;
  // Larger messages go through the socket, so that one of them cannot
  // hold up the ones behind it.
  static constexpr size_t kMaxMessageBytes = kBytes / 4;

  static base::Result<std::unique_ptr<MessageRing>> Create();
  MessageRing(const MessageRing&) = delete;
  MessageRing& operator=(const MessageRing&) = delete;

  // The memory file opened for reading only, for the worker to map: it
  // cannot change what it is given.
  int ReadOnlyFd() const { return readOnlyFd_.Get(); }

  // Copies `message` into the ring if there is room; its offset.
  std::optional<uint64_t> Place(std::string_view message);
  // Gives back the oldest region placed.
  void ReleaseOldest() { regions_.pop_front(); }
  // Gives back every region.
  void ReleaseAll() { regions_.clear(); }
  // Returns the pages to the system; only when no region is in use.
  void ReleaseMemory();

 private:
  MessageRing(base::UniqueFd fd, base::UniqueFd readOnlyFd, char* data)
      : fd_(std::move(fd)), readOnlyFd_(std::move(readOnlyFd)), data_(data) {}
  std::optional<uint64_t> room(size_t size) const;
  static void unmap(char* data);

  struct Region {
    uint64_t offset;
    size_t size;
  };
  base::UniqueFd fd_;
  base::UniqueFd readOnlyFd_;
  base::UniqueHandle<char, unmap> data_;
  std::deque<Region> regions_;  // in use, oldest first
  bool touched_ = false;        // pages written since the last release
};

}  // namespace examination
