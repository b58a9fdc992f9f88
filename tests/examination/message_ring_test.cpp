/*
 * Tests the shared memory ring that carries messages to the worker. Place copies a message in and
 * gives its offset, or nothing when there is no room, and ReleaseOldest frees space strictly in
 * the order of placing. The tests read back through a second, read-only mapping, as the worker
 * does. One of them compares the ring with a simple model over thousands of random steps.
 */
#include "examination/message_ring.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <deque>
#include <random>
#include <string>

namespace examination {
namespace {

// What the worker sees: the ring mapped through the read-only descriptor.
struct WorkerView {
  explicit WorkerView(const MessageRing& ring)
      : data(static_cast<const char*>(
            mmap(nullptr, MessageRing::kBytes, PROT_READ, MAP_SHARED, ring.ReadOnlyFd(), 0))) {}
  ~WorkerView() { munmap(const_cast<char*>(data), MessageRing::kBytes); }
  std::string_view At(uint64_t offset, size_t size) const { return {data + offset, size}; }
  const char* data;
};

TEST(MessageRing, MessagesInUseAreNeverOverwritten) {
  auto ring = MessageRing::Create();
  ASSERT_TRUE(ring.Ok()) << ring.Err().Message();
  WorkerView view(**ring);
  ASSERT_NE(view.data, MAP_FAILED);

  struct Placed {
    uint64_t offset;
    std::string content;
  };
  // The model of the ring: its front is the message that ReleaseOldest frees next, so both must be
  // popped together.
  std::deque<Placed> inUse;
  // A fixed seed, so that a failure comes back with the same sizes.
  std::mt19937 random(7);
  int placedCount = 0, refused = 0;
  for (int step = 0; step < 3000; ++step) {
    // Mostly mail-sized messages, now and then one near the size limit.
    const size_t size = step % 97 == 0 ? MessageRing::kMaxMessageBytes - (random() % 4096)
                                       : random() % (MessageRing::kBytes / 32);
    // One letter repeated, changing with each step, so bytes written over by a neighbour stand
    // out.
    std::string content(size, static_cast<char>('a' + step % 26));
    if (auto offset = (*ring)->Place(content)) {
      ++placedCount;
      inUse.push_back({*offset, std::move(content)});
    } else {
      ++refused;
      ASSERT_FALSE(inUse.empty()) << "an empty ring takes any message up to the limit";
    }
    // The worker answers the oldest now and then, in order.
    while (!inUse.empty() && (random() % 3 == 0 || inUse.size() > 40)) {
      const Placed& oldest = inUse.front();
      ASSERT_EQ(view.At(oldest.offset, oldest.content.size()), oldest.content) << step;
      (*ring)->ReleaseOldest();
      inUse.pop_front();
    }
  }
  for (const Placed& p : inUse) EXPECT_EQ(view.At(p.offset, p.content.size()), p.content);
  EXPECT_GT(placedCount, 2000);
  EXPECT_GT(refused, 0) << "the ring was never full: the test did not wrap around";
}

TEST(MessageRing, RefusesWhatDoesNotFit) {
  auto ring = MessageRing::Create();
  ASSERT_TRUE(ring.Ok());
  EXPECT_FALSE((*ring)->Place(std::string(MessageRing::kMaxMessageBytes + 1, 'x')))
      << "larger messages go through the socket";
  // Four messages of the largest size leave no room for even one more byte.
  const std::string quarter(MessageRing::kMaxMessageBytes, 'q');
  for (int i = 0; i < 4; ++i) EXPECT_TRUE((*ring)->Place(quarter)) << i;
  EXPECT_FALSE((*ring)->Place("x")) << "full";
  (*ring)->ReleaseOldest();
  EXPECT_EQ((*ring)->Place("x"), 0u) << "wraps into the space given back";
  (*ring)->ReleaseAll();
  EXPECT_EQ((*ring)->Place(quarter), 0u);
}

TEST(MessageRing, TheWorkersDescriptorCannotWrite) {
  auto ring = MessageRing::Create();
  ASSERT_TRUE(ring.Ok());
  void* writable = mmap(nullptr, MessageRing::kBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                        (*ring)->ReadOnlyFd(), 0);
  EXPECT_EQ(writable, MAP_FAILED);
  WorkerView view(**ring);
  // A mapping made for reading must not gain write access later either.
  EXPECT_NE(mprotect(const_cast<char*>(view.data), MessageRing::kBytes, PROT_READ | PROT_WRITE), 0);
}

}  // namespace
}  // namespace examination
