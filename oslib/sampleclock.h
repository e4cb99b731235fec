// sampleclock.h
//
// The clock the samplers stamp their records with: time() unless a test sets a clock of its
// own, so that rates over an interval do not depend on how fast the test runs.
#pragma once

#include <ctime>

using SampleClockFn = time_t (*)();

// A null clock restores time().
void SetSampleClock(SampleClockFn clock);

// Seconds since the epoch by the current clock.
time_t SampleNow();
