/*
 * Backs the watch clock with time() and nanosleep, and Pause builds its waits from the virtual
 * one-second sleep.
 */
#include "watchclock.h"

#include <time.h>

int64_t CWatchClock::Now() const { return static_cast<int64_t>(time(nullptr)); }

void CWatchClock::SleepSecond() const {
  struct timespec ts {
    1, 0
  };
  nanosleep(&ts, nullptr);
}

bool CWatchClock::Pause(int seconds, const std::function<bool()>& running) const {
  for (int step = 0; step < seconds; ++step) {
    if (!running()) return false;
    SleepSecond();
  }
  // With zero seconds, or a stop during the last sleep, the result is just this final run check.
  return running();
}
