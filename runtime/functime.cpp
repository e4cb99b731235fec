// functime.cpp
#include "functime.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "velstrncpy.h"

// Both stay null until InitFuncTime. Every registry function then returns without effect.
CMutext* m_mutFuncTime = nullptr;
std::list<sFuncTime>* g_qFuncTime = nullptr;

namespace {

// The values match the 1 and 2 that CFuncTime::Update passes as an int.
enum class ProbeState { kBegin = 1, kEnd = 2 };

constexpr char kReportHeader[] =
    "R|Name                  |Msg                |File        |Line |Start Time |Count |Elapse\n";

// Records a begin or an end of the probe named name in the registry.
void UpdateFuncTime(const char* name, const char* file, int32_t line, int32_t elapsed,
                    ProbeState state, const char* message) {
  // A missing registry, or a lock that cannot be taken, drops the update silently.
  if (m_mutFuncTime == nullptr || g_qFuncTime == nullptr) return;
  CMutextGuard lock(*m_mutFuncTime);
  if (!lock.Locked()) return;
  // Linear search by exact name. A begin restarts the wall-clock start, marks the pass running
  // (elapse -1) and counts it. An end only stores its milliseconds.
  for (sFuncTime& entry : *g_qFuncTime) {
    if (std::strcmp(entry.name, name) != 0) continue;
    if (state == ProbeState::kBegin) {
      entry.start = std::time(nullptr);
      entry.elapse = -1;
      ++entry.count;
    } else {
      entry.elapse = elapsed;
    }
    if (*message != '\0') velstrncpy(entry.message, message, sizeof entry.message);
    return;
  }
  // A name seen for the first time gets an entry marked running, even when an end created it.
  sFuncTime& entry = g_qFuncTime->emplace_back();
  velstrncpy(entry.name, name, sizeof entry.name);
  velstrncpy(entry.file, file, sizeof entry.file);
  entry.line = line;
  entry.start = std::time(nullptr);
  entry.count = 1;
  entry.elapse = -1;
  velstrncpy(entry.message, message, sizeof entry.message);
}

// A running entry shows whole seconds since its begin. An ended entry shows the milliseconds of
// its last pass.
void WriteEntry(FILE* out, const sFuncTime& e, time_t now) {
  struct tm t {};
  localtime_r(&e.start, &t);
  bool running = e.elapse == -1;
  std::fprintf(out, "%s|%-22s|%-19s|%-12s|%5d|%02d/%02d %02d:%02d|%6d| %d %s\n",
               running ? "R" : " ", e.name, e.message, e.file, e.line, t.tm_mon + 1, t.tm_mday,
               t.tm_hour, t.tm_min, e.count, running ? static_cast<int>(now - e.start) : e.elapse,
               running ? "secs" : "ms");
}

}  // namespace

void InitFuncTime() {
  if (m_mutFuncTime == nullptr) m_mutFuncTime = new CMutext();
  if (g_qFuncTime == nullptr) g_qFuncTime = new std::list<sFuncTime>();
}

void FreeFuncTime() {
  delete g_qFuncTime;
  g_qFuncTime = nullptr;
  delete m_mutFuncTime;
  m_mutFuncTime = nullptr;
}

void RemoveFuncTime(const char* name) {
  if (name == nullptr || m_mutFuncTime == nullptr || g_qFuncTime == nullptr) return;
  CMutextGuard lock(*m_mutFuncTime);
  if (!lock.Locked()) return;
  g_qFuncTime->remove_if([name](const sFuncTime& e) { return std::strcmp(e.name, name) == 0; });
}

void WriteFuncTimeReport(const char* path) {
  // The header and dashed rule are written even when no registry exists.
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path, "we"), std::fclose);
  if (out == nullptr) return;
  std::fputs(kReportHeader, out.get());
  std::fprintf(out.get(), "%s\n", std::string(89, '-').c_str());
  if (m_mutFuncTime == nullptr || g_qFuncTime == nullptr) return;
  CMutextGuard lock(*m_mutFuncTime);
  if (!lock.Locked()) return;
  time_t now = std::time(nullptr);
  for (const sFuncTime& entry : *g_qFuncTime) WriteEntry(out.get(), entry, now);
}

// Example: begin 5 s 900000 µs and end 7 s 100000 µs give 2 s and -800000 µs. The borrow makes
// that 1 s and 200000 µs, so the result is 1200 ms.
int32_t FuncTimeElapsedMs(const timeval& begin, const timeval& end) {
  int64_t seconds = static_cast<int64_t>(end.tv_sec) - begin.tv_sec;
  int64_t micros = static_cast<int64_t>(end.tv_usec) - begin.tv_usec;
  if (micros < 0) {
    --seconds;
    micros += 1000000;
  }
  return static_cast<int32_t>(seconds * 1000 + micros / 1000);
}

CFuncTime::CFuncTime() {
  assert(m_mutFuncTime);
  assert(g_qFuncTime);
}

CFuncTime::CFuncTime(const char* name, const char* file, int line) { SetInfo(name, file, line); }

void CFuncTime::SetInfo(const char* name, const char* file, int line) {
  if (name == nullptr) return;
  velstrncpy(m_szName, name, sizeof m_szName);
  if (file != nullptr) velstrncpy(m_szFile, file, sizeof m_szFile);
  m_nLine = line;
}

void CFuncTime::Begin(const char* format, ...) {
  gettimeofday(&m_tvBegin, nullptr);
  va_list args;
  va_start(args, format);
  Update(static_cast<int>(ProbeState::kBegin), format, args);
  va_end(args);
}

// The destructor calls End again, so leaving scope records one more end with a fresh elapsed time.
int32_t CFuncTime::End(const char* format, ...) {
  gettimeofday(&m_tvEnd, nullptr);
  m_nElapsed = FuncTimeElapsedMs(m_tvBegin, m_tvEnd);
  va_list args;
  va_start(args, format);
  Update(static_cast<int>(ProbeState::kEnd), format, args);
  va_end(args);
  return m_nElapsed;
}

// The message is cut to 63 characters. A null format leaves it empty, so the entry keeps its old
// message.
void CFuncTime::Update(int state, const char* format, va_list args) {
  char message[64] = "";
  if (format != nullptr) std::vsnprintf(message, sizeof message, format, args);
  UpdateFuncTime(m_szName, m_szFile, m_nLine, m_nElapsed, static_cast<ProbeState>(state), message);
}
