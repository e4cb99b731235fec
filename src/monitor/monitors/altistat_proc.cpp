// altistat_proc.cpp
//
// The statistics monitor's operations that read /proc themselves: a second measure of the
// database's processes and an estimate of the kernel's clock rate. The collection pass uses
// neither; GetDbmsCpuMem (altistat.cpp) measures through the process table.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "altistat.h"
#include "debugtrace.h"
#include "dirreader.h"
#include "linklist.h"
#include "procroot.h"
#include "stdfile.h"
#include "vlog.h"

namespace {

constexpr char kCpuUsageLog[] = "cpuusage.log";
constexpr double kTicksPerSecond = 100.0;
constexpr double kMaxCpu = 99.9;
constexpr int kStatAttempts = 3;

// The figures of one /proc/<pid>/stat line that the sample uses.
struct sProcTimes {
  std::string name;  // the short name, between the parentheses
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  long long cutime = 0;
  long long cstime = 0;
  unsigned long long starttime = 0;  // ticks after boot
  unsigned long long rss = 0;        // pages
};

// The whole file; false (errno set) when it cannot be opened.
bool ReadWhole(const std::string& path, std::string* text) {
  UniqueStream fp = OpenStream(path, "re");
  if (!fp) return false;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, fp.get())) > 0;) text->append(buf, n);
  return true;
}

// Seconds since boot, the first number of /proc/uptime; -1 when it cannot be read.
double ReadUptime() {
  UniqueStream fp = OpenStream(ProcPath("uptime"), "re");
  double seconds = -1.0;
  if (!fp || fscanf(fp.get(), "%lf", &seconds) != 1) return -1.0;
  return seconds;
}

// "MemTotal:" of /proc/meminfo in kB; 0 when it cannot be read.
unsigned long long ReadMemTotalKb() {
  UniqueStream fp = OpenStream(ProcPath("meminfo"), "re");
  if (!fp) return 0;
  char line[256];
  unsigned long long kb = 0;
  while (fgets(line, sizeof line, fp.get()) != nullptr) {
    if (sscanf(line, "MemTotal: %llu", &kb) == 1) return kb;
  }
  return 0;
}

// The short name sits between the first '(' and the last ')': it may hold blanks and
// parentheses itself.
bool ParseStat(const std::string& text, sProcTimes& out) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  out.name = text.substr(open + 1, close - open - 1);
  // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt,
  // cmajflt, utime, stime, cutime, cstime, priority, nice, threads, itrealvalue, starttime,
  // vsize, rss.
  return sscanf(text.c_str() + close + 1,
                " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu %lld %lld %*s %*s %*s "
                "%*s %llu %*s %llu",
                &out.utime, &out.stime, &out.cutime, &out.cstime, &out.starttime, &out.rss) == 6;
}

// The stat line of pid, three attempts with a pause between them; empty when none succeeded.
std::string ReadStat(int pid, const std::function<void()>& pause) {
  const std::string path = ProcPath(std::to_string(pid) + "/stat");
  std::string text;
  for (int attempt = 0; attempt < kStatAttempts; ++attempt) {
    if (attempt > 0) pause();
    if (ReadWhole(path, &text)) return text;
    const int error = errno;
    DebugTrace("fopen():Fail:%s(%d):/proc/%d/stat\n", strerror(error), error, pid);
  }
  return "";
}

// The pids of /proc: its entries whose names begin with a digit.
void ListPids(CLinkList<int>& pids) {
  DirReader dir;
  if (!dir.Open(ProcRoot().c_str())) return;
  char name[256];
  while (dir.Read(name, sizeof name)) {
    if (name[0] >= '0' && name[0] <= '9') pids.AddTail(atoi(name));
  }
}

double CpuPercent(const sProcTimes& p, double uptime) {
  const double running = uptime - static_cast<double>(p.starttime) / kTicksPerSecond;
  if (running <= 0.0) return 0.0;  // started within the up time's resolution
  const double used = static_cast<double>(p.utime + p.stime) / kTicksPerSecond;
  return std::min(used / running * 100.0, kMaxCpu);
}

double MemPercent(const sProcTimes& p, unsigned long long memTotalKb) {
  if (memTotalKb == 0) return 0.0;
  const double bytes = static_cast<double>(p.rss) * static_cast<double>(sysconf(_SC_PAGESIZE));
  return bytes / (static_cast<double>(memTotalKb) * 1024.0) * 100.0;
}

// The CPU ticks of the "cpu" line of /proc/stat (user, nice, system, idle, iowait, irq,
// softirq, steal; the guest times are part of user and nice) and the number of "cpuN" lines.
bool ReadCpuTicks(unsigned long long* ticks, int* cpus) {
  UniqueStream fp = OpenStream(ProcPath("stat"), "re");
  if (!fp) return false;
  char line[1024];
  bool total = false;
  *ticks = 0;
  *cpus = 0;
  while (fgets(line, sizeof line, fp.get()) != nullptr) {
    if (strncmp(line, "cpu", 3) != 0) continue;
    if (line[3] >= '0' && line[3] <= '9') {
      ++*cpus;
      continue;
    }
    unsigned long long t[8] = {};
    const int n = sscanf(line + 3, "%llu %llu %llu %llu %llu %llu %llu %llu", &t[0], &t[1], &t[2],
                         &t[3], &t[4], &t[5], &t[6], &t[7]);
    if (n < 4) return false;
    for (int i = 0; i < n; ++i) *ticks += t[i];
    total = true;
  }
  return total;
}

}  // namespace

int CAltiStat::SampleDbmsProcs(float* cpu, float* mem) {
  return SampleDbmsProcs(cpu, mem, [] { sleep(1); });
}

int CAltiStat::SampleDbmsProcs(float* cpu, float* mem, const std::function<void()>& pause) {
  *cpu = 0.0f;
  *mem = 0.0f;
  CLinkList<int> pids;
  ListPids(pids);
  const double uptime = ReadUptime();
  const unsigned long long memTotalKb = ReadMemTotalKb();
  double cpuSum = 0.0;
  double memSum = 0.0;
  int count = 0;
  for (auto pos = pids.GetHeadPosition(); pos != nullptr;) {
    const int pid = *pids.GetNext(pos);
    sProcTimes p;
    if (!ParseStat(ReadStat(pid, pause), p) || p.name.find("altibase") == std::string::npos) {
      continue;
    }
    LogToFile(kCpuUsageLog,
              "pid:%d, utime:%llu, stime:%llu, cutime:%llu, cstime:%llu, starttime:%llu, "
              "rss:%llu\n",
              pid, p.utime, p.stime, static_cast<unsigned long long>(p.cutime),
              static_cast<unsigned long long>(p.cstime), p.starttime, p.rss);
    cpuSum += CpuPercent(p, uptime);
    memSum += MemPercent(p, memTotalKb);
    ++count;
  }
  if (count > 1) {
    cpuSum /= count;
    memSum /= count;
  }
  *cpu = static_cast<float>(cpuSum);
  *mem = static_cast<float>(memSum);
  return count;
}

int CAltiStat::EstimateClockRate() {
  // The up time is read on both sides of the tick counts, which advance while they are read.
  const double before = ReadUptime();
  unsigned long long ticks = 0;
  int cpus = 0;
  const bool read = ReadCpuTicks(&ticks, &cpus);
  const double after = ReadUptime();
  if (!read || cpus <= 0 || before <= 0.0 || after <= 0.0) return 0;
  return NearestClockRate(static_cast<double>(ticks) / cpus / ((before + after) / 2.0));
}

int CAltiStat::NearestClockRate(double measured) {
  static const int kRates[] = {20,  32,  50,  60,  64,  100, 128,  200,  250,
                               256, 300, 400, 500, 512, 800, 1000, 1024, 1200};
  int best = kRates[0];
  for (int rate : kRates) {
    if (std::fabs(measured - rate) < std::fabs(measured - best)) best = rate;
  }
  return best;
}
