#include "scanner/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace scanner {
namespace {

using namespace std::chrono_literals;

// A producer that waits for room must come back when the queue closes, or
// a stopped scan would hang on a full queue.
TEST(BoundedQueue, CloseReleasesAWaitingProducer) {
  BoundedQueue<std::string> queue(10);
  ASSERT_TRUE(queue.Push("a", 10));
  auto producer = std::async(std::launch::async, [&] { return queue.Push("b", 1); });
  EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout) << "no room: must wait";
  queue.Close();
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(producer.get());
  EXPECT_FALSE(queue.Pop().has_value()) << "a closed queue hands nothing out";
}

// Items are let in while their total cost stays within the bound; taking
// one makes room for the waiting producer, in order.
TEST(BoundedQueue, CostBoundsWhatIsQueued) {
  BoundedQueue<int> queue(10);
  ASSERT_TRUE(queue.Push(1, 4));
  ASSERT_TRUE(queue.Push(2, 6));
  auto producer = std::async(std::launch::async, [&] { return queue.Push(3, 5); });
  EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout) << "4 + 6 + 5 > 10";
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout) << "6 + 5 > 10";
  EXPECT_EQ(queue.Pop(), 2);
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(queue.Pop(), 3);
}

// One item dearer than the whole bound still passes when the queue is
// empty; otherwise a large message would stop the scan for good.
TEST(BoundedQueue, OneOversizedItemPassesAnEmptyQueue) {
  BoundedQueue<int> queue(10);
  auto producer = std::async(std::launch::async, [&] { return queue.Push(1, 1000); });
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(producer.get());
  auto second = std::async(std::launch::async, [&] { return queue.Push(2, 1); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "the queue is over its bound";
  EXPECT_EQ(queue.Pop(), 1);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get());
}

// After Finish the queued items can still be taken; then Pop ends.
TEST(BoundedQueue, FinishLetsTheConsumerDrainTheQueue) {
  BoundedQueue<int> queue(10);
  ASSERT_TRUE(queue.Push(1, 1));
  queue.Finish();
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_FALSE(queue.Pop().has_value());
  bool ended = false;
  EXPECT_FALSE(queue.TryPop(&ended).has_value());
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace scanner
