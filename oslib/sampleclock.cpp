// sampleclock.cpp
#include "sampleclock.h"

#include <atomic>

namespace {

std::atomic<SampleClockFn> g_clock{nullptr};

}  // namespace

void SetSampleClock(SampleClockFn clock) { g_clock.store(clock); }

time_t SampleNow() {
  // One load, so the null test and the call use the same pointer even while another thread sets a
  // clock.
  const SampleClockFn clock = g_clock.load();
  return clock != nullptr ? clock() : std::time(nullptr);
}
