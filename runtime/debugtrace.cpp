// debugtrace.cpp
#include "debugtrace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The flag gates only DebugTraceAt and DebugPrint. File and line are per thread, so two threads
// tracing at once never print each other's location.
std::atomic<bool> g_bDebugTrace{false};
thread_local const char* g_pszTraceFile = "";
thread_local int g_nTraceLine = 0;

namespace {

// Keeps what follows the last slash: "a/b/c.cpp" prints as "c.cpp", and a path without a slash
// prints whole.
const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void DebugTraceAt(const char* format, ...) {
  if (!g_bDebugTrace) return;
  std::fprintf(stderr, "%s(%d): ", BaseName(g_pszTraceFile), g_nTraceLine);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void DebugPrint(const char* format, ...) {
  if (!g_bDebugTrace) return;
  std::fputs("DEBUG:", stdout);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

// Not gated by g_bDebugTrace.
void TracePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
