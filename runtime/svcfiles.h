// svcfiles.h
//
// The three side files through which the watchdog parent and the worker talk. They live in the
// work directory and are small text files:
//
//   pid file            "PPID  %d\nCPID  %d\n"   watchdog pid (-1 without one), worker pid
//   dog file            "%s %ld\n"               a request (RESTART, UPGRADE) and the time
//   abnormal-exit file  "%d %ld %s"              reason code, time, text; no line end
//
// Every write replaces the whole file at once: the text goes to a temporary file in the same
// directory, which is then renamed over the old one, so a reader in the other process never sees
// half a record. These functions do no logging; CSvcApp wraps them with its service-log lines.
#ifndef VELMAR_RUNTIME_SVCFILES_H_
#define VELMAR_RUNTIME_SVCFILES_H_

#include <cstddef>
#include <string_view>

// Replaces path with data (temporary file, mode 0600, renamed over path). True when written.
bool ReplaceFileContent(const char* path, std::string_view data);

bool WritePidFileAt(const char* path, int watchdogPid, int workerPid);
// Reads both pids; a missing line gives -1. False when the file cannot be opened.
bool ReadPidFileAt(const char* path, int* watchdogPid, int* workerPid);

bool WriteDogFileAt(const char* path, const char* keyword, long now);
// The number after the first word of the first line that contains keyword; the file is removed
// when that number is above 0. 0 when the file, the keyword or the number is missing.
unsigned ReadDogFileAt(const char* path, const char* keyword);

// Size of the text buffer that ReadAbnFileAt fills.
constexpr size_t kAbnTextSize = 255;

bool WriteAbnFileAt(const char* path, int code, long now, const char* text);

enum class AbnRead { kNoFile, kUnparsed, kRecord };
// Reads the record ("%d %u %[^\n]" of the first line, at most 254 characters) and removes the
// file. code, text (kAbnTextSize bytes) and time are written only for kRecord.
AbnRead ReadAbnFileAt(const char* path, int* code, char* text, long* time);

#endif  // VELMAR_RUNTIME_SVCFILES_H_
