// monlog.cpp
#include "monlog.h"

#include <cstdarg>
#include <cstdio>

#include "vlog.h"

void MonLog(const char* file, int level, const char* tag, const char* format, ...) {
  VLogger* logger = GetLogger();
  // Returns before formatting when there is no logger or format, or when the level is above the
  // logger's level, so filtered calls cost no formatting.
  if (logger == nullptr || format == nullptr || level > logger->GetLevel()) return;
  char text[1023];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  logger->LogLevelText(file, level, tag, text);
}
