/*
 * Tests the clocks: a ManualClock whose time moves only when slept or advanced, and the system
 * clock.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(ManualClock, SleepMovesTimeOnAndCountsIt) {
  ManualClock clock(utc_time(2026, 1, 2, 12, 4, 50));
  clock.sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(clock.now(), utc_time(2026, 1, 2, 12, 4, 50, 200'000));
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(200));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(200));
  // The value is the start time plus 1.2 seconds, counting both the sleep and the advance, even
  // though slept() counts only the sleep.
  EXPECT_DOUBLE_EQ(clock.epoch_seconds(), 1767355491.2);
}

TEST(SystemClock, ReadsTheWallClock) {
  const auto before = std::chrono::system_clock::now();
  const WallTime t = system_clock().now();
  // A wide margin keeps the test from failing on a slow machine.
  EXPECT_LE(std::chrono::abs(t - before), std::chrono::seconds(5));
}

}  // namespace
}  // namespace korvex
