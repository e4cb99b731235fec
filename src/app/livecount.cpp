// livecount.cpp
#include "livecount.h"

bool CLiveCount::Begin() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bClosed) return false;
  ++m_nCount;
  return true;
}

void CLiveCount::End() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An End without a matching Begin is ignored, so the count never drops below 0.
  if (m_nCount == 0) return;
  if (--m_nCount == 0) m_idle.notify_all();
}

int CLiveCount::Count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nCount;
}

bool CLiveCount::CloseAndWait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_bClosed = true;
  // The predicate is checked under the lock, so sessions that ended before the wait count too;
  // false when the limit passes first.
  return m_idle.wait_for(lock, limit, [this] { return m_nCount == 0; });
}
