// The clock of the looping threads: a pause in one-second steps that a stop cuts short, and
// a test's functions, and an empty function that puts the real one back.
#include "watchclock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

namespace {

TEST(WatchClock, PauseSleepsItsSecondsUnlessTheRunCheckTurnsFalse) {
  CWatchClock clock;
  int sleeps = 0;
  clock.SetSleep([&sleeps] { ++sleeps; });
  EXPECT_TRUE(clock.Pause(5, [] { return true; }));
  EXPECT_EQ(sleeps, 5);

  sleeps = 0;
  EXPECT_FALSE(clock.Pause(30, [&sleeps] { return sleeps < 3; }));
  EXPECT_EQ(sleeps, 3);
}

TEST(WatchClock, AnEmptyFunctionPutsTheRealClockBack) {
  CWatchClock clock;
  clock.SetNow([] { return int64_t{42}; });
  EXPECT_EQ(clock.Now(), 42);
  clock.SetNow(nullptr);
  EXPECT_LE(std::llabs(clock.Now() - static_cast<int64_t>(time(nullptr))), 1);
}

}  // namespace
