#include "platform/queue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvex {
namespace {

TEST(SyncQueue, HandsItemsOutOldestFirstWithoutWaiting) {
  SyncQueue<int> q;
  EXPECT_FALSE(q.get_nowait().has_value());
  q.put(1);
  q.put(2);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.get_nowait(), 1);
  EXPECT_EQ(q.get_nowait(), 2);
  EXPECT_FALSE(q.get_nowait().has_value());
}

TEST(SyncQueue, OneProducerAndOneConsumerLoseNothing) {
  SyncQueue<int> q;
  constexpr int kItems = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) q.put(i);
  });
  std::vector<int> seen;
  while (static_cast<int>(seen.size()) < kItems) {
    if (auto item = q.get_nowait()) seen.push_back(*item);
  }
  producer.join();
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
}

}  // namespace
}  // namespace korvex
