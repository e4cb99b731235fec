// selfclock.cpp
#include "selfclock.h"

#include <time.h>

SelfClock SelfClock::System() {
  SelfClock clock;
  clock.seconds = [] { return static_cast<int64_t>(time(nullptr)); };
  clock.milliseconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  };
  clock.pause = [] {
    timespec ts{1, 0};
    nanosleep(&ts, nullptr);  // a signal ends the pause early; the loop then tests its flag
  };
  return clock;
}
