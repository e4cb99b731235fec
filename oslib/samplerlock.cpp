// samplerlock.cpp
#include "samplerlock.h"

#include "vlog.h"

bool SamplerLocked(const CMutextGuard& guard) {
  if (guard.Locked()) {
    return true;
  }
  // With no logger the failure goes unrecorded, but the caller is still told to take no sample.
  if (VLogger* logger = GetLogger()) {
    logger->LogLevel("mutex.log", VLOG_DEBUG, "D", "m_mutex lock failed");
  }
  return false;
}
