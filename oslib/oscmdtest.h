// oscmdtest.h
//
// Self-tests of the OS library: each samples through the library, runs the standard command
// that reports the same figures (sar, free, uptime, ps, with LANG=C and no shell), prints both
// on the console (velfprintf) and either decides by itself or records the pairs in the
// comparison table (comparetable.h). Log lines go to "ostest.log" unless named otherwise.
// Command lines of other processes pass through the password masking before they are printed
// or logged. Run by one thread.
#pragma once

#include <cstdint>

// 1 when the run completed, 0 when its command could not be run.
int OsCpuTest();
int OsMemTest();
int OsSwapTest();
int OsLoadTest();
// 1 when two uptime readings a second apart are 1 to 5 seconds apart and the test took less
// than 6 seconds.
int OsUptimeTest();
// Compares the process table with "ps"; 1 when every process agrees. A library entry whose name
// contains exclude (when given) is left out of the name, CPU and size checks.
int OsProcListTest(const char* exclude);

// Which "cached" figure the free command shows: 0 cached alone, 1 cached without shared memory,
// 2 cached with the slab; 0 as well when free cannot be run. Logs to "osperf.log".
int OsMemCachedCheck();

struct OsKernelVersion {
  int32_t pattern;  // 1 to 4, 0 when none matched
  int32_t num[6];   // release numbers
  char release[128];
};

// Reads the kernel release and splits it into numbers by the first matching release pattern.
// false only when the system name cannot be read.
bool OsKernelVersionGet(OsKernelVersion* rec);
// The same for a given release text.
void OsKernelVersionParse(const char* release, OsKernelVersion* rec);
