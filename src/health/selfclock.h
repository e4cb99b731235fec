// selfclock.h
//
// The clock of the agent's self-health checks: the thread-hang check, the resource self-watch
// and the self-abnormal events. They read the time and pause their loops only through a
// SelfClock, so that a test can run minutes of checks in milliseconds.
//
//   seconds       wall-clock seconds since the epoch (the time stamps of the registry, of the
//                 events and of the state files are wall-clock times)
//   milliseconds  a monotonic count, used only for durations (how long a collection took), so
//                 that a step of the system clock does not stretch or shrink them
//   pause         the one-second wait between two turns of a checking loop
#ifndef VELMAR_SRC_SELFCLOCK_H_
#define VELMAR_SRC_SELFCLOCK_H_

#include <cstdint>
#include <functional>

struct SelfClock {
  std::function<int64_t()> seconds;
  std::function<int64_t()> milliseconds;
  std::function<void()> pause;

  // time(), CLOCK_MONOTONIC and a one-second nanosleep.
  static SelfClock System();
};

#endif  // VELMAR_SRC_SELFCLOCK_H_
