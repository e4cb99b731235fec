// watchclock.h
//
// CWatchClock is the time source of the agent's looping threads (the collector, the query-alert
// thread, the database and service port watch, the log-file watch): the wall clock in seconds
// and a one-second sleep. Their loops and waits are built from it, so a test gives the thread's
// clock functions of its own and a minute of waiting takes no time.
//
//   CWatchClock clock;                                  // the real one
//   if (!clock.Pause(30, [this] { return Running(); }))  // cut short by a stop
//     return;
//   thread.Clock().SetNow([&] { return now.load(); });   // a test's time
//   thread.Clock().SetSleep([&] { ++now; });             // a second passes at once
//
// Pause waits in one-second steps and asks its run check before each step: a stopping agent
// never waits more than a second for a thread's pause.
#ifndef VELMAR_MONITOR_WATCHCLOCK_H_
#define VELMAR_MONITOR_WATCHCLOCK_H_

#include <cstdint>
#include <functional>

class CWatchClock {
 public:
  using NowFn = std::function<int64_t()>;
  using SleepFn = std::function<void()>;

  // time() and a one-second nanosleep.
  CWatchClock();

  // Replace one part; an empty function puts the real one back.
  void SetNow(NowFn now);
  void SetSleep(SleepFn sleep);

  // Seconds since the epoch.
  int64_t Now() const { return m_now(); }
  // Sleeps one second (less when a signal arrives).
  void SleepSecond() const { m_sleep(); }

  // Sleeps seconds in one-second steps while running() holds. True when the whole pause passed,
  // false when running() turned false first.
  bool Pause(int seconds, const std::function<bool()>& running) const;

 private:
  NowFn m_now;
  SleepFn m_sleep;
};

#endif  // VELMAR_MONITOR_WATCHCLOCK_H_
