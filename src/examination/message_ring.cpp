/*
 * Hands out stretches of a shared memory file as a ring, with the regions in use as its only
 * bookkeeping. Place asks room for an offset and copies the message there; releasing a region just
 * drops its entry, which frees the space for later messages.
 */
#include "examination/message_ring.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "base/system_error.h"
#include "examination/worker_files.h"

namespace examination {

base::Result<std::unique_ptr<MessageRing>> MessageRing::Create() {
  auto file = CreateSharedMemoryFile("quorbit-messages", kBytes, "message ring");
  if (!file.Ok()) return file.Err();
  base::UniqueFd fd = std::move(*file);
  // Opening the file anew gives a descriptor with its own access mode; a duplicate would stay
  // writable.
  base::UniqueFd readOnly = MoveAboveWorkerDescriptors(base::UniqueFd(
      open(fmt::format("/proc/self/fd/{}", fd.Get()).c_str(), O_RDONLY | O_CLOEXEC)));
  if (!readOnly) return base::SystemError("reopen message ring");
  void* data = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (data == MAP_FAILED) return base::SystemError("map message ring");
  return std::unique_ptr<MessageRing>(
      new MessageRing(std::move(fd), std::move(readOnly), static_cast<char*>(data)));
}

void MessageRing::unmap(char* data) { munmap(data, kBytes); }

std::optional<uint64_t> MessageRing::room(size_t size) const {
  if (size > kMaxMessageBytes) return std::nullopt;
  if (regions_.empty()) return 0;
  const uint64_t tail = regions_.front().offset;
  const uint64_t head = regions_.back().offset + regions_.back().size;
  if (head > tail) {
    if (size <= kBytes - head) return head;
    // With the oldest region at 600000 and the newest ending at 2000000, 200000 bytes do not fit
    // in the last 97152 and go to offset 0. The comparison is strict because a full gap would make
    // head equal tail, which the test above could not tell from other states.
    if (size < tail) return 0;  // wrap around, leaving a gap before the oldest
    return std::nullopt;
  }
  // Wrapped: the free space lies between the newest and the oldest region.
  if (size < tail - head) return head;
  return std::nullopt;
}

std::optional<uint64_t> MessageRing::Place(std::string_view message) {
  const auto offset = room(message.size());
  if (!offset) return std::nullopt;
  std::memcpy(data_.get() + *offset, message.data(), message.size());
  regions_.push_back({*offset, message.size()});
  touched_ = true;
  return offset;
}

void MessageRing::ReleaseMemory() {
  if (!regions_.empty() || !touched_) return;
  // The size is kept, so existing mappings stay valid and read zeros until written again.
  fallocate(fd_.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kBytes);
  touched_ = false;
}

}  // namespace examination
