// altiobject.cpp
//
// The parts of the monitor framework that read the monitor host.
#include "altiobject.h"

#include <cstdarg>
#include <cstdio>

#include "monhost.h"
#include "monlog.h"
#include "vlog.h"

// These switches read the monitor host on every call without checking it for null.
bool CAltiObject::IsCommandMode() { return MonitorHost()->CollectType() != 0; }

bool CAltiObject::IsSendSuppressed() { return MonitorHost()->m_nAct.load() == 2; }

int CAltiObject::CollectTime() { return MonitorHost()->m_nCollectTime.load(); }

// Lines over 1022 characters are cut; the result is passed through "%s" so it is not formatted
// twice.
void CAltiObject::StatusLine(const char* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (MonitorHost()->m_nConsole.load() != 0) {
    vfprintf(stderr, format, args);
  } else {
    char text[1023];
    vsnprintf(text, sizeof(text), format, args);
    MonLog(file, VLOG_INFO, m_pszTag, "%s", text);
  }
  va_end(args);
}
