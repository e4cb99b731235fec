// functime.h
//
// Timing probes. A worker loop keeps a CFuncTime on its stack, names it once (SetInfo), and
// calls Begin at the top and End at the bottom of every pass. Every probe reports to one
// process-wide registry of named entries (g_qFuncTime, in creation order, guarded by
// m_mutFuncTime); probes with the same name share an entry. WriteFuncTimeReport writes the
// registry as a table: a loop inside a pass shows "R" and the seconds since the pass began, a
// loop between passes the milliseconds of its last pass. The report takes the registry mutex
// and allocates, so it is never written from a signal handler: the frame calls it from its loop.
#ifndef VELMAR_RUNTIME_FUNCTIME_H_
#define VELMAR_RUNTIME_FUNCTIME_H_

#include <sys/time.h>

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <list>

#include "thread.h"

// One registry entry.
struct sFuncTime {
  char name[64];     // the key, compared exactly
  char file[64];     // source file of the probe that created the entry
  int32_t line;      // its source line
  time_t start;      // wall-clock seconds of the last begin (or of creation)
  int32_t count;     // number of begins, 1 at creation
  int32_t elapse;    // -1 while a pass runs, else milliseconds of the last ended pass
  char message[64];  // last non-empty message (at most 63 characters)
};

extern CMutext* m_mutFuncTime;
extern std::list<sFuncTime>* g_qFuncTime;

// Creates the registry and its mutex when they do not exist / deletes both.
void InitFuncTime();
void FreeFuncTime();

// Removes the entry of that name.
void RemoveFuncTime(const char* name);

// Creates or truncates path and writes the report; writes nothing when it cannot be created.
void WriteFuncTimeReport(const char* path);

// Milliseconds from begin to end, truncated towards zero.
int32_t FuncTimeElapsedMs(const timeval& begin, const timeval& end);

class CFuncTime {
 public:
  // Requires the registry (InitFuncTime).
  CFuncTime();
  CFuncTime(const char* name, const char* file, int line);
  ~CFuncTime() { End(); }
  CFuncTime(const CFuncTime&) = delete;
  CFuncTime& operator=(const CFuncTime&) = delete;

  // Copies the name and, when given, the file (each cut to 63 characters) and the line.
  // Without a name nothing changes.
  void SetInfo(const char* name, const char* file, int line);

  // Start a pass / end it (returning its milliseconds). The optional printf-style message
  // replaces the entry's message when it is not empty.
  void Begin(const char* format = nullptr, ...) __attribute__((format(printf, 2, 3)));
  int32_t End(const char* format = nullptr, ...) __attribute__((format(printf, 2, 3)));

 private:
  // Formats the message and records a begin (1) or an end (2) in the registry.
  void Update(int state, const char* format, va_list args);

  char m_szName[64] = {};
  char m_szFile[64] = {};
  int32_t m_nLine = 0;
  int32_t m_nElapsed = 0;
  timeval m_tvBegin = {};
  timeval m_tvEnd = {};
};

#endif  // VELMAR_RUNTIME_FUNCTIME_H_
