// osload.h
//
// Load averages, run queue, logged-in users and process count, and the time since boot.
#pragma once

#include <cstdint>

struct OsLoadInfo {
  int64_t time;  // sample time, seconds since the epoch
  float load1, load5, load15;
  float runque;    // running tasks, the sampler itself not counted
  int32_t nproc;   // processes
  int32_t nusers;  // logged-in user sessions
};

// Replaces *load with a new sample. Returns 1.
int OsLoadGet(OsLoadInfo* load);

// Whole seconds since boot, or -1 when the uptime file cannot be read (after one retry a
// second later). Takes no lock.
int OsUptimeGet();
