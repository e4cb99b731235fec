// osmem.h
//
// Memory, paging and swap figures from the kernel's "meminfo" and "vmstat" files. Sizes
// are in bytes; paging rates cover the interval since the previous sample in the caller's
// record.
#pragma once

#include <cstdint>

struct OsMemInfo {
  int64_t time;  // sample time, seconds since the epoch
  int64_t total, used, free, shared, buffers, cached, available, slab;  // bytes
  int64_t pgpgin, pgpgout, pgfault;  // cumulative: KiB paged in and out, page faults
  float pgin_rate, pgout_rate;       // bytes per second
  float pgfault_rate;                // faults per second
  float pmem;                        // used memory, percent
};

struct OsSwapInfo {
  int64_t time;
  int64_t total, used, free;  // bytes
  float pswap;                // used swap, percent
};

// Replaces *mem with a new sample; rates are 0 on the first sample and within one second.
// The reserved argument has no effect. Returns 1.
int OsMemGet(OsMemInfo* mem, int reserved = 0);

// Replaces *swap with a new sample. The reserved arguments have no effect. Returns 1.
int OsSwapGet(OsSwapInfo* swap, int reserved1 = 0, int reserved2 = 0);
