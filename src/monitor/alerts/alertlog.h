// alertlog.h
//
// Log helpers of the alert manager and its message table: levelled lines through the process
// logger, nothing while no logger exists.
#ifndef VELMAR_MONITOR_ALERTLOG_H_
#define VELMAR_MONITOR_ALERTLOG_H_

#include "vlog.h"

// A levelled line; the format is checked like printf's.
#define ALERT_LOG(file, level, tag, ...)                   \
  do {                                                     \
    if (VLogger* alert_log_ = GetLogger()) {               \
      alert_log_->LogLevel(file, level, tag, __VA_ARGS__); \
    }                                                      \
  } while (0)

// A levelled line formatted into at most 1023 characters (a longer one is cut) and written with
// a newline, when the logger would write a line of level.
void AlertLogLine(const char* file, int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// True when a line of level would be written, so that a costly line is formatted only then.
inline bool AlertLogOn(int level) {
  VLogger* logger = GetLogger();
  return logger != nullptr && logger->GetLevel() >= level;
}

#endif  // VELMAR_MONITOR_ALERTLOG_H_
