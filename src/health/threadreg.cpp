// threadreg.cpp
#include "threadreg.h"

#include "velstrncpy.h"

namespace {

// Names longer than this are cut in CMonitorNames::Register; 31 leaves room for a terminator,
// matching the 32-byte name field of sThreadInfo.
constexpr size_t kNameLimit = 31;

}  // namespace

void CThreadRegistry::Register(int32_t instance, int32_t id, const char* name) {
  CMutextGuard lock(m_mutThread);
  // A second Register of the same id returns here, so the first instance and name stay.
  if (m_mapThread.count(id) != 0) return;
  sThreadInfo info;
  info.id = id;
  info.instance = instance;
  // A null name is stored as empty.
  velstrncpy(info.name, name != nullptr ? name : "", sizeof info.name);
  m_mapThread.emplace(id, info);
}

void CThreadRegistry::MarkBusy(int32_t id, int64_t now) {
  CMutextGuard lock(m_mutThread);
  auto it = m_mapThread.find(id);
  if (it == m_mapThread.end()) return;
  it->second.active = 1;
  // idleSince is left as it was, so an entry can carry both times.
  it->second.busySince = now;
}

void CThreadRegistry::MarkIdle(int32_t id, int64_t now) {
  CMutextGuard lock(m_mutThread);
  auto it = m_mapThread.find(id);
  if (it == m_mapThread.end()) return;
  it->second.active = 0;
  it->second.idleSince = now;
}

bool CThreadRegistry::Get(int32_t id, sThreadInfo* out) const {
  CMutextGuard lock(m_mutThread);
  auto it = m_mapThread.find(id);
  // out must point to a writable sThreadInfo; it is untouched when false is returned.
  if (it == m_mapThread.end()) return false;
  *out = it->second;
  return true;
}

size_t CThreadRegistry::Size() const {
  CMutextGuard lock(m_mutThread);
  return m_mapThread.size();
}

void CThreadRegistry::Clear() {
  CMutextGuard lock(m_mutThread);
  m_mapThread.clear();
}

void CMonitorNames::Register(int32_t id, const char* name) {
  std::string text(name != nullptr ? name : "");
  // The name is cut before taking the lock, so the lock covers only the map update; a 40-character
  // name keeps its first 31.
  if (text.size() > kNameLimit) text.resize(kNameLimit);
  CMutextGuard lock(m_mutMonName);
  m_mapMonName.emplace(id, std::move(text));
}

std::string CMonitorNames::Get(int32_t id) const {
  CMutextGuard lock(m_mutMonName);
  auto it = m_mapMonName.find(id);
  return it == m_mapMonName.end() ? std::string() : it->second;
}

size_t CMonitorNames::Size() const {
  CMutextGuard lock(m_mutMonName);
  return m_mapMonName.size();
}

void CMonitorNames::Clear() {
  CMutextGuard lock(m_mutMonName);
  m_mapMonName.clear();
}
