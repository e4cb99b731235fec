// monlog.h
//
// The levelled log line of the monitoring code: "|L| TAG text" in the named file of the log
// directory, through the process-wide logger. Nothing is written while no logger exists or
// when the level is above the logger's current level. Texts carry their own "\n"; a text is at
// most 1022 characters (a longer one is cut).
#ifndef VELMAR_MONITOR_MONLOG_H_
#define VELMAR_MONITOR_MONLOG_H_

void MonLog(const char* file, int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#endif  // VELMAR_MONITOR_MONLOG_H_
