// oscpu.h
//
// CPU use per CPU and in all, from the kernel's "stat" file. Percentages cover the
// interval since the previous sample of the same CPU, which the caller keeps in its map.
#pragma once

#include <cstdint>
#include <map>

struct OsCpuInfo {
  int64_t time;   // sample time, seconds since the epoch
  int32_t index;  // 0 for the line of all CPUs, N + 1 for CPU N
  uint64_t user, nice, system, idle, iowait, irq, softirq, steal;  // cumulative ticks
  float pct_used, pct_idle, pct_nice, pct_system, pct_user, pct_softirq, pct_irq, pct_iowait,
      pct_steal;
  float runque;  // running tasks at the sample time, the sampler itself not counted
};

using OsCpuMap = std::map<int32_t, OsCpuInfo>;

// Samples every CPU line into the map: a new index is inserted with percentages 0, a
// known one gets the percentages of its counter deltas (a counter that went down counts
// 0), and an index missing from this sample is erased. With flag 1 the all-CPU entry's
// pct_used becomes the average of the CPUs. The two reserved arguments have no effect.
// Returns the number of per-CPU lines (1 when the file holds none), 0 when the sampler's
// lock fails.
int OsCpuGet(OsCpuMap* cpus, int reserved1, int reserved2, int flag);
