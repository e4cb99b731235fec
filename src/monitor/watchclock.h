// watchclock.h
//
// CWatchClock is the time source of the watch threads (database and service ports, log files):
// the wall clock in seconds and a one-second sleep. Their waits are built from it, so a test
// hands the thread a clock of its own and a minute of waiting takes no time.
//
//   CWatchClock clock;                                  // the real one
//   if (!clock.Pause(30, [this] { return Running(); }))  // cut short by a stop
//     return;
//
// Pause waits in one-second steps and asks its run check before each step: a stopping agent
// never waits more than a second for a watch thread's pause.
#ifndef VELMAR_MONITOR_WATCHCLOCK_H_
#define VELMAR_MONITOR_WATCHCLOCK_H_

#include <cstdint>
#include <functional>

class CWatchClock {
 public:
  virtual ~CWatchClock() = default;

  // Seconds since the epoch.
  virtual int64_t Now() const;
  // Sleeps one second (less when a signal arrives).
  virtual void SleepSecond() const;

  // Sleeps seconds in one-second steps while running() holds. True when the whole pause passed,
  // false when running() turned false first.
  bool Pause(int seconds, const std::function<bool()>& running) const;
};

#endif  // VELMAR_MONITOR_WATCHCLOCK_H_
