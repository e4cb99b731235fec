// linklog.h
//
// LINK_LOG writes one levelled line through the process logger, and nothing while no logger
// exists (unit tests of the link classes run without one).
#ifndef VELMAR_SRC_LINKLOG_H_
#define VELMAR_SRC_LINKLOG_H_

#include "vlog.h"

#define LINK_LOG(file, level, tag, ...)                         \
  do {                                                          \
    if (VLogger* link_log_ = GetLogger()) {                     \
      link_log_->LogLevel((file), (level), (tag), __VA_ARGS__); \
    }                                                           \
  } while (0)

#endif  // VELMAR_SRC_LINKLOG_H_
