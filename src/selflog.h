// selflog.h
//
// Levelled log lines of the self-health checks through the process logger; nothing while no
// logger exists. The format is checked like printf's.
#ifndef VELMAR_SRC_SELFLOG_H_
#define VELMAR_SRC_SELFLOG_H_

#include "vlog.h"

#define SELF_LOG(file, level, tag, ...)                   \
  do {                                                    \
    if (VLogger* self_log_ = GetLogger()) {               \
      self_log_->LogLevel(file, level, tag, __VA_ARGS__); \
    }                                                     \
  } while (0)

#endif  // VELMAR_SRC_SELFLOG_H_
