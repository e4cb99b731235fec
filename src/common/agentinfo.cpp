// agentinfo.cpp
#include "agentinfo.h"

#include <cstdlib>

#include "velstrncpy.h"

namespace {

// Gives the private text fields and manager ports of AgentInfo locked access. Each getter copies a
// field into a std::string while holding m_mutex, and each setter goes through Store, which bounds
// the copy by the field's size. Manager-indexed calls check the index before locking; a bad index
// reads as empty or 0, and setters do nothing with it. ParseDbId converts the DBID text without
// touching any object.
bool ValidManager(int index) { return index >= 0 && index < AgentInfo::kManagerCount; }

}  // namespace

std::string AgentInfo::Copy(const char* field) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The string is built from field before the lock guard is released, so a concurrent Store cannot
  // tear the copy.
  return field;
}

void AgentInfo::Store(char* field, size_t size, const char* text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A null text stores an empty string.
  velstrncpy(field, text != nullptr ? text : "", size);
}

std::string AgentInfo::GetOsText() const { return Copy(m_szOsText); }
void AgentInfo::SetOsText(const char* text) { Store(m_szOsText, sizeof(m_szOsText), text); }
std::string AgentInfo::GetIp() const { return Copy(m_szIp); }
void AgentInfo::SetIp(const char* text) { Store(m_szIp, sizeof(m_szIp), text); }
std::string AgentInfo::GetHostName() const { return Copy(m_szHostName); }
void AgentInfo::SetHostName(const char* text) { Store(m_szHostName, sizeof(m_szHostName), text); }
std::string AgentInfo::GetMac() const { return Copy(m_szMac); }
void AgentInfo::SetMac(const char* text) { Store(m_szMac, sizeof(m_szMac), text); }
std::string AgentInfo::GetDbVersion() const { return Copy(m_szDbVersion); }
void AgentInfo::SetDbVersion(const char* text) {
  Store(m_szDbVersion, sizeof(m_szDbVersion), text);
}

std::string AgentInfo::GetManagerIp(int index) const {
  return ValidManager(index) ? Copy(m_szManagerIp[index]) : std::string();
}

int32_t AgentInfo::GetManagerPort(int index) const {
  if (!ValidManager(index)) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nManagerPort[index];
}

AgentInfo::Manager AgentInfo::GetManager(int index) const {
  if (!ValidManager(index)) return {};
  std::lock_guard<std::mutex> lock(m_mutex);
  // Address and port are read under one lock, so they always belong together. Separate
  // GetManagerIp and GetManagerPort calls could straddle a configuration change.
  return {m_szManagerIp[index], m_nManagerPort[index]};
}

void AgentInfo::SetManagerIp(int index, const char* text) {
  if (ValidManager(index)) Store(m_szManagerIp[index], sizeof(m_szManagerIp[index]), text);
}

void AgentInfo::SetManagerPort(int index, int32_t port) {
  if (!ValidManager(index)) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nManagerPort[index] = port;
}

int64_t ParseDbId(const char* text) {
  char* end = nullptr;
  // Base 0 lets strtoull accept decimal, 0x-prefixed hexadecimal and 0-prefixed octal. Trailing
  // text is ignored, so "12abc" gives 12.
  const unsigned long long value = strtoull(text, &end, 0);
  // end stays at text when no digits were read, as for "abc" or "", and that case yields 0.
  if (end == text) return 0;
  return static_cast<int64_t>(value);
}
