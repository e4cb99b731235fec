// monhost.cpp
//
// The process's monitor host and the text helpers of the command-mode parsers.
#include "monhost.h"

#include <cctype>
#include <cstring>

#include "filestat.h"

namespace {

// An atomic pointer, so setting and reading the host need no lock.
std::atomic<CMonitorHost*> g_pHost{nullptr};

}  // namespace

void SetMonitorHost(CMonitorHost* host) { g_pHost.store(host); }

CMonitorHost* MonitorHost() { return g_pHost.load(); }

char* CMonitorHost::LTrim(char* text) {
  if (text == nullptr) return nullptr;
  while (*text != '\0' && isspace(static_cast<unsigned char>(*text))) ++text;
  return text;
}

// Modifies the buffer in place, so Trim cuts the trailing blanks and returns a pointer inside the
// caller's buffer.
char* CMonitorHost::RTrim(char* text) {
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1]))) --len;
  text[len] = '\0';
  return text;
}

char* CMonitorHost::Trim(char* text) { return RTrim(LTrim(text)); }

bool CMonitorHost::FileExists(const char* path) {
  CFileStat st;
  // A null path returns false before LStat runs, and an empty file counts as missing.
  return path != nullptr && st.LStat(path) == 0 && st.GetSize() > 0;
}
