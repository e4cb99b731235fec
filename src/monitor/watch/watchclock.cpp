/*
 * Backs CWatchClock with time() and a one-second nanosleep, and builds Pause from them so a stop
 * is seen within a second.
 */
#include "watchclock.h"

#include <time.h>

#include <utility>

namespace {

int64_t RealNow() { return static_cast<int64_t>(time(nullptr)); }

void RealSleepSecond() {
  struct timespec ts {
    1, 0
  };
  nanosleep(&ts, nullptr);
}

}  // namespace

CWatchClock::CWatchClock() : m_now(RealNow), m_sleep(RealSleepSecond) {}

void CWatchClock::SetNow(NowFn now) { m_now = now ? std::move(now) : NowFn(RealNow); }

void CWatchClock::SetSleep(SleepFn sleep) {
  m_sleep = sleep ? std::move(sleep) : SleepFn(RealSleepSecond);
}

bool CWatchClock::Pause(int seconds, const std::function<bool()>& running) const {
  for (int step = 0; step < seconds; ++step) {
    if (!running()) return false;
    SleepSecond();
  }
  // Zero or negative seconds skip sleeping; this last check still catches a stop during the final
  // second.
  return running();
}
