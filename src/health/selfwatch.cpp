// selfwatch.cpp
#include "selfwatch.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "abnormaltext.h"
#include "linklog.h"
#include "svcapp.h"

namespace {

constexpr char kWatchLog[] = "watch.log";
constexpr char kWatchWarnLog[] = "watch_warn.log";
constexpr char kWarnTag[] = "[WATCH]";

const char* YesNo(int flag) { return flag == 1 ? "YES" : "NO"; }

}  // namespace

// The grace start and the last sample both begin at now, so the first sample is due only once more
// than 4 seconds have passed.
void CSelfWatch::Start(const SelfWatchLimits& limits, uint32_t pid, const char* programName,
                       int64_t now) {
  m_limits = limits;
  m_nPid = pid;
  m_strProgram = programName != nullptr ? programName : "";
  m_nGraceStart = now;
  m_nLastSample = now;
  m_bStarted = true;
}

bool CSelfWatch::SampleDue(int64_t now) {
  const int64_t gap = now - m_nLastSample;
  // The window is symmetric. With a last sample at 100, now 104 is not due and now 105 is. A clock
  // stepped back to 90 is also due, and the sample time then becomes 90.
  if (gap <= kSampleGap && gap >= -kSampleGap) return false;
  m_nLastSample = now;
  return true;
}

// The record must come from a read that returned 1 and carry the worker's nonzero pid. Its
// non-empty name must contain the program name as a substring.
bool CSelfWatch::NamesWorker(int read) const {
  return read == 1 && m_record.pid != 0 && m_record.pid == m_nPid && m_record.name[0] != '\0' &&
         strstr(m_record.name, m_strProgram.c_str()) != nullptr;
}

CSelfWatch::Outcome CSelfWatch::Judge(int read, int64_t now, int64_t t) {
  Outcome out;
  const ProcItem& rec = m_record;
  // A record that does not name the worker yields the default outcome: not judged, no restart, and
  // the CPU state is left unchanged.
  if (!NamesWorker(read)) {
    LogToFile(kWatchLog, "rci.pid [%d] nChildPid [%d] rci.name [%s] progname [%s]\n",
              static_cast<int>(rec.pid), static_cast<int>(m_nPid), rec.name, m_strProgram.c_str());
    return out;
  }
  out.judged = true;
  // With a grace start of 1000, t 1059 still uses the 150 percent limit, and t 1060 uses
  // limits.cpu.
  out.cpuLimit = t < m_nGraceStart + kStartWindow ? kStartCpuLimit : m_limits.cpu;
  LogToFile(kWatchLog, "ppid %d cpid %d (%s) cpu %.2f/%.2f %% time %d mem %lld/%lld B fd %d/%d \n",
            static_cast<int>(getpid()), static_cast<int>(rec.pid), rec.name,
            static_cast<double>(rec.pcpu), static_cast<double>(out.cpuLimit),
            static_cast<int>(rec.cputime), static_cast<long long>(rec.rss),
            static_cast<long long>(m_limits.memory), rec.fd, m_limits.fd);
  if (rec.fd > kFdWarnCount) LogToFile(kWatchWarnLog, "Agent FD number is abnormal.\n");

  out.cpuOver = rec.pcpu > out.cpuLimit;
  // A memory limit of 0 turns the memory test off. fdOver only feeds the log line and the reason.
  out.memOver = m_limits.memory > 0 && rec.rss > m_limits.memory;
  out.fdOver = rec.fd > m_limits.fd;
  // Any sample under the CPU limit resets the start time and the count, so only an unbroken
  // overuse reaches cpuTime.
  if (out.cpuOver) {
    m_bCpuOver = true;
    ++m_nCpuOverCount;
  } else {
    m_bCpuOver = false;
    m_nCpuOverSince = 0;
    m_nCpuOverCount = 0;
  }
  // Without a CPU or memory overuse the restart flag keeps its value.
  if (!out.cpuOver && !out.memOver) return out;

  DecideFlag(out, now, t);
  if (m_nPid > 1 && m_nRestart == 1) {
    out.restart = true;
    out.reason = Reason(out);
  }
  return out;
}

void CSelfWatch::DecideFlag(Outcome& out, int64_t now, int64_t t) {
  const ProcItem& rec = m_record;
  if (m_bCpuOver) {
    if (m_nCpuOverSince == 0) m_nCpuOverSince = now;
    // With cpuTime 10 and an overuse first seen at 200, the sample at 205 sets the flag to 0 and
    // the one at 210 sets it to 1. The grace window then restarts at t, so the 150 percent limit
    // applies again.
    if (now - m_nCpuOverSince >= m_limits.cpuTime) {
      m_nRestart = 1;
      m_nGraceStart = t;
    } else {
      m_nRestart = 0;
    }
  } else {
    LINK_LOG(kWatchLog, VLOG_WARN, kWarnTag,
             "WATCH:MEM:OVER:RESTART:%s rss %lld limit %lld B (restart flag as the last CPU "
             "overuse left it)\n",
             YesNo(m_nRestart), static_cast<long long>(rec.rss),
             static_cast<long long>(m_limits.memory));
  }
  LogToFile(kWatchLog,
            "PID [%d] CPU High [%d] MEM High [%d] FD High [%d] RESTART [%s] COUNT [%d/%d]\n",
            static_cast<int>(m_nPid), out.cpuOver ? 1 : 0, out.memOver ? 1 : 0, out.fdOver ? 1 : 0,
            YesNo(m_nRestart), m_nCpuOverCount, m_limits.cpuTime / 5 + 1);
  // This test comes after the flag step, so it overrides a flag just set by CPU overuse.
  if (rec.rss > kRssClearLimit) {
    m_nRestart = 0;
    LINK_LOG(kWatchLog, VLOG_WARN, kWarnTag,
             "WATCH:RSS:OVER:2GB:RESTART:NO rss %lld B (a resident size above %lld B clears the "
             "restart flag)\n",
             static_cast<long long>(rec.rss), static_cast<long long>(kRssClearLimit));
  }
}

std::string CSelfWatch::Reason(const Outcome& out) const {
  const ProcItem& rec = m_record;
  // The reason is chosen in the order CPU, memory, descriptors, with "Resource" when none applies.
  // snprintf truncates it to 255 characters.
  char reason[256] = "Resource";
  if (out.cpuOver) {
    snprintf(reason, sizeof reason, "CPU %.2f%%(Limit:%.2f%%)", static_cast<double>(rec.pcpu),
             static_cast<double>(out.cpuLimit));
  } else if (rec.rss > m_limits.memory) {
    snprintf(reason, sizeof reason, "Memory %lldbyte(Limit:%lldbyte)",
             static_cast<long long>(rec.rss), static_cast<long long>(m_limits.memory));
  } else if (out.fdOver) {
    snprintf(reason, sizeof reason, "FD %d(Limit:%d)", rec.fd, m_limits.fd);
  }
  return reason;
}

// The line is logged before the dog file asks for the restart: the watchdog kills the worker
// as soon as it reads the request, and a line written after it could be lost with the worker.
void RequestSelfWatchRestart(CSvcApp& app, const ProcItem& record, const std::string& reason) {
  app.WriteAbnormalFile(kAbnormalOveruse, reason.c_str());
  LogToFile(kWatchLog, "Watchdog kill cpid %d (%s) ret %d\n", static_cast<int>(record.pid),
            record.name, 0);
  app.WriteWatchdogFile("RESTART");
}

void RunSelfWatch(CSelfWatch& watch, CSvcApp& app, const SelfWatchLimits& limits,
                  const SelfClock& clock, const ProcSampler& sample) {
  if (!watch.Started()) {
    // Start runs only on the first call, so a later loop over the same watch keeps its windows,
    // counters and flag.
    watch.Start(limits, static_cast<uint32_t>(app.GetPid()), app.GetProgramName(), clock.seconds());
  }
  while (app.IsRunning()) {
    const int64_t now = clock.seconds();
    if (watch.SampleDue(now)) {
      const int read = sample(&watch.Record(), static_cast<long>(watch.Pid()));
      // The second clock read puts the start window and a new grace start after the time the
      // sampling took.
      const CSelfWatch::Outcome out = watch.Judge(read, now, clock.seconds());
      if (out.restart) RequestSelfWatchRestart(app, watch.Record(), out.reason);
    }
    clock.pause();
  }
}

void* WatchdogThread(void* arg) {
  const auto* start = static_cast<const SelfWatchStart*>(arg);
  if (start == nullptr || start->app == nullptr) return nullptr;
  // As a function-local static, the watch is shared by every call of WatchdogThread, so a later
  // thread continues the earlier state without calling Start again.
  static CSelfWatch watch;  // the state lasts for the life of the process
  RunSelfWatch(watch, *start->app, start->limits, SelfClock::System(), &ItemGet);
  return nullptr;
}
