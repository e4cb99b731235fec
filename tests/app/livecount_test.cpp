// Tests of the live-session count that the worker drains before freeing shared state.
#include "livecount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

TEST(LiveCount, CountsBeginsAndEnds) {
  CLiveCount count;
  EXPECT_TRUE(count.Begin());
  EXPECT_TRUE(count.Begin());
  EXPECT_EQ(count.Count(), 2);
  count.End();
  count.End();
  count.End();  // without a matching Begin: stays 0
  EXPECT_EQ(count.Count(), 0);
  EXPECT_TRUE(count.Begin());
  EXPECT_EQ(count.Count(), 1);
}

TEST(LiveCount, IdleCountReturnsAtOnceAndRefusesNewSessions) {
  CLiveCount count;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(count.CloseAndWait(milliseconds(10000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  EXPECT_FALSE(count.Begin());
  EXPECT_EQ(count.Count(), 0);
}

TEST(LiveCount, GivesUpAfterTheLimitWhileASessionStays) {
  CLiveCount count;
  ASSERT_TRUE(count.Begin());
  EXPECT_FALSE(count.CloseAndWait(milliseconds(30)));
  EXPECT_EQ(count.Count(), 1);
  EXPECT_FALSE(count.Begin());
}

// Sessions that end on their own threads while the worker waits release it.
TEST(LiveCount, WaitEndsWhenTheLastSessionEnds) {
  CLiveCount count;
  constexpr int kSessions = 8;
  for (int i = 0; i < kSessions; ++i) ASSERT_TRUE(count.Begin());
  std::vector<std::thread> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.emplace_back([&count, i] {
      std::this_thread::sleep_for(milliseconds(2 * i));
      count.End();
    });
  }
  EXPECT_TRUE(count.CloseAndWait(milliseconds(10000)));
  EXPECT_EQ(count.Count(), 0);
  for (auto& t : sessions) t.join();
}

}  // namespace
