/*
 * Tests SyncQueue, a queue that producers fill with put and a consumer drains with get_nowait,
 * which gives back an empty result instead of waiting. The tests check first-in-first-out order,
 * move-only items and concurrent producers. In the last test eight threads put at once while the
 * test thread polls for items.
 */
#include "platform/queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvex {
namespace {

TEST(SyncQueue, HandsItemsOutFirstInFirstOutAndNothingWhenEmpty) {
  SyncQueue<std::string> queue;
  EXPECT_FALSE(queue.get_nowait());
  queue.put("a");
  queue.put("b");
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.get_nowait(), "a");
  queue.put("c");
  EXPECT_EQ(queue.get_nowait(), "b");
  EXPECT_EQ(queue.get_nowait(), "c");
  EXPECT_FALSE(queue.get_nowait());
}

TEST(SyncQueue, TakesMoveOnlyItems) {
  SyncQueue<std::unique_ptr<int>> queue;
  queue.put(std::make_unique<int>(7));
  auto item = queue.get_nowait();
  ASSERT_TRUE(item);
  EXPECT_EQ(**item, 7);
}

// Each item carries its producer's index and sequence number; next[p] holds the number expected
// from producer p, so a lost, repeated or reordered item fails the check.
TEST(SyncQueue, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder) {
  SyncQueue<std::pair<int, int>> queue;
  constexpr int kProducers = 8;
  constexpr int kItems = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) queue.put({p, i});
    });
  }
  std::vector<int> next(kProducers, 0);
  int taken = 0;
  // The consumer spins on get_nowait until all 160000 items are counted, so it only stops once
  // every put has been seen.
  while (taken < kProducers * kItems) {
    if (auto item = queue.get_nowait()) {
      ASSERT_EQ(item->second, next[item->first]++);
      ++taken;
    }
  }
  for (auto& t : producers) t.join();
  // After every producer has joined, nothing extra may be left in the queue.
  EXPECT_FALSE(queue.get_nowait());
}

}  // namespace
}  // namespace korvex
