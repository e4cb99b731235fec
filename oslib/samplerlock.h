// samplerlock.h
//
// Each sampler of this library serialises its callers with a mutex of its own. A failed
// lock is written to "mutex.log" and the caller takes no sample.
#pragma once

#include "thread.h"

// True when the guard holds its mutex; otherwise logs the failure and returns false.
bool SamplerLocked(const CMutextGuard& guard);
