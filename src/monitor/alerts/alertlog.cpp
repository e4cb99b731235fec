// alertlog.cpp
#include "alertlog.h"

#include <cstdarg>
#include <cstdio>

void AlertLogLine(const char* file, int level, const char* tag, const char* format, ...) {
  // The level is checked before formatting, so a disabled level costs no vsnprintf.
  if (!AlertLogOn(level)) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  ALERT_LOG(file, level, tag, "%s\n", line);
}
