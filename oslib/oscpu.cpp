// oscpu.cpp
#include "oscpu.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "procroot.h"
#include "samplerlock.h"
#include "stdfile.h"
#include "vlog.h"

namespace {

constexpr const char* kLog = "osperf.log";

// Running tasks from the fourth field of loadavg ("3/200" gives 3), less the reader.
float ReadRunQueue() {
  UniqueStream fp = OpenStream(ProcPath("loadavg"), "re");
  float running = 0;
  // The %f stops at the slash, so only the running count is read; an unreadable file gives 0.
  if (!fp || std::fscanf(fp.get(), "%*f %*f %*f %f", &running) != 1) {
    return 0;
  }
  // A count of 0 is returned as 0 rather than -1.
  return running > 0 ? running - 1 : running;
}

bool ParseCpuLine(const char* line, OsCpuInfo& rec) {
  char name[32] = {};
  unsigned long long v[8] = {};
  // Fails only when not even the name is read; missing trailing counters stay 0, so a line with
  // fewer than eight columns still parses.
  if (std::sscanf(line, "%31s %llu %llu %llu %llu %llu %llu %llu %llu", name, &v[0], &v[1], &v[2],
                  &v[3], &v[4], &v[5], &v[6], &v[7]) < 1) {
    return false;
  }
  rec = OsCpuInfo{};
  rec.user = v[0];
  rec.nice = v[1];
  rec.system = v[2];
  rec.idle = v[3];
  rec.iowait = v[4];
  rec.irq = v[5];
  rec.softirq = v[6];
  rec.steal = v[7];
  // The all-CPU line is named "cpu", so name[3] is the terminator and the index is 0; "cpu3" gives
  // 4.
  rec.index = std::isdigit(static_cast<unsigned char>(name[3])) ? std::atoi(name + 3) + 1 : 0;
  return true;
}

// Counters only grow, except where the kernel says otherwise (iowait may go down): a
// counter that went down gives 0 for the interval.
uint64_t Delta(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

void SetPercentages(OsCpuInfo& rec, const OsCpuInfo& prev) {
  const uint64_t user = Delta(rec.user, prev.user), nice = Delta(rec.nice, prev.nice),
                 system = Delta(rec.system, prev.system), idle = Delta(rec.idle, prev.idle),
                 iowait = Delta(rec.iowait, prev.iowait), irq = Delta(rec.irq, prev.irq),
                 softirq = Delta(rec.softirq, prev.softirq), steal = Delta(rec.steal, prev.steal);
  // A zero total, e.g. two samples within the same tick, leaves the zero percentages that
  // ParseCpuLine set.
  const uint64_t total = user + nice + system + idle + iowait + irq + softirq + steal;
  if (total == 0) {
    return;  // percentages stay 0
  }
  const auto pct = [total](uint64_t d) {
    return static_cast<float>(d) * 100.0f / static_cast<float>(total);
  };
  // The non-idle share in double precision, with iowait counted as used; e.g. total 200 and idle
  // 150 give 25.
  rec.pct_used =
      static_cast<float>(static_cast<double>(total - idle) * 100.0 / static_cast<double>(total));
  rec.pct_user = pct(user);
  rec.pct_nice = pct(nice);
  rec.pct_system = pct(system);
  rec.pct_idle = pct(idle);
  rec.pct_iowait = pct(iowait);
  rec.pct_irq = pct(irq);
  rec.pct_softirq = pct(softirq);
  rec.pct_steal = pct(steal);
}

// Reads every "cpu" line into the map; returns the number of per-CPU lines.
int SampleCpuLines(OsCpuMap& cpus, time_t now, float runque) {
  UniqueStream fp = OpenStream(ProcPath("stat"), "re");
  if (!fp) {
    return 0;
  }
  int count = 0;
  // Returning true moves on to the next line; lines not starting with "cpu" are skipped.
  ForEachLine(fp.get(), [&](const char* line) {
    OsCpuInfo rec;
    if (std::strncmp(line, "cpu", 3) != 0 || !ParseCpuLine(line, rec)) {
      return true;
    }
    rec.time = now;
    rec.runque = runque;
    auto it = cpus.find(rec.index);
    // A first sighting is stored with zero percentages; a known index gets percentages against its
    // stored counters and then replaces them, so the map holds the latest counters.
    if (it == cpus.end()) {
      cpus.emplace(rec.index, rec);
    } else {
      SetPercentages(rec, it->second);
      it->second = rec;
    }
    if (rec.index != 0) ++count;
    return true;
  });
  return count;
}

}  // namespace

int OsCpuGet(OsCpuMap* cpus, int /*reserved1*/, int /*reserved2*/, int flag) {
  const time_t now = std::time(nullptr);
  LogToFile(kLog, "OsCpuGet Begin. CollectCpuSum(%d)\n", flag);
  // One mutex shared by every caller of OsCpuGet; when SamplerLocked reports failure the map is
  // left untouched.
  static CMutext m_mutex;
  CMutextGuard lock(m_mutex);
  if (!SamplerLocked(lock)) {
    return 0;
  }
  int count = SampleCpuLines(*cpus, now, ReadRunQueue());
  if (count == 0) {
    // No per-CPU line: the machine counts as one CPU, described by the all-CPU line.
    auto all = cpus->find(0);
    OsCpuInfo one = all != cpus->end() ? all->second : OsCpuInfo{};
    one.index = 1;
    (*cpus)[1] = one;
    count = 1;
  }
  float total = 0;
  float sum = 0;
  for (auto it = cpus->begin(); it != cpus->end();) {
    // Every entry read in this sample carries now, so an older time marks a CPU absent from this
    // sample, and it is erased.
    if (it->second.time < now) {
      it = cpus->erase(it);
      continue;
    }
    if (it->first == 0) {
      total = it->second.pct_used;
    } else {
      sum += it->second.pct_used;
    }
    ++it;
  }
  // Mean per-CPU pct_used over count, e.g. CPUs at 20 and 40 give 30; it stands in for the all-CPU
  // figure when that is not positive, and with flag 1 it replaces that figure.
  const float average = sum / static_cast<float>(count);
  if (total <= 0) total = average;
  auto all = cpus->find(0);
  if (flag == 1 && all != cpus->end()) {
    if (average > 0) {
      all->second.pct_used = average;
      LogToFile(kLog, "OsCpuGet Used Cpu Sum(%.2f%%)\n", average);
    } else {
      LogToFile(kLog, "OsCpuGet Not Used Cpu Sum\n");
    }
  }
  LogToFile(kLog, "OsCpuGet End Count %d sumcpu %.2f%% totcpu %.2f%%\n", count, average, total);
  return count;
}
