// debugtrace.h
//
// The -debug trace. DebugTrace(format, ...) is a macro that stores its source file and line in
// the calling thread's trace globals and then writes "file(line): " and the text to standard
// error while g_bDebugTrace is on. DebugPrint writes "DEBUG:" and the text to standard output
// while it is on; TracePrint writes the text to standard error always.
#ifndef VELMAR_RUNTIME_DEBUGTRACE_H_
#define VELMAR_RUNTIME_DEBUGTRACE_H_

#include <atomic>

extern std::atomic<bool> g_bDebugTrace;
extern thread_local const char* g_pszTraceFile;
extern thread_local int g_nTraceLine;

// Writes the trace line with the file and line stored in the calling thread's globals.
void DebugTraceAt(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TracePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define DebugTrace(...) \
  (g_pszTraceFile = __FILE__, g_nTraceLine = __LINE__, DebugTraceAt(__VA_ARGS__))

#endif  // VELMAR_RUNTIME_DEBUGTRACE_H_
