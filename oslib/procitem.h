// procitem.h
//
// ProcItem holds the figures of one process, read from the kernel's process file system
// by ItemGet. Rates (CPU percentage, I/O bytes per second) are computed between the
// previous sample kept in the caller's record and the new one, so a caller keeps its
// record from one call to the next and zeroes it before the first.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

struct ProcItem {
  struct timeval tv;  // wall-clock time of the last successful sample; 0 when fresh
  char name[256];     // first 255 characters of the command line, else the short name
  char full[4096];    // command line, arguments separated by blanks, the one after "-p" masked
  char user[128];     // name of the effective user
  uint32_t pid;
  uint32_t ppid;
  uint32_t cputime;     // CPU seconds: ticks / 100
  float pcpu;           // CPU percent since the previous sample (above 100 on several CPUs)
  int64_t vsize;        // virtual size, bytes
  int64_t rss;          // resident size, bytes
  float pmem;           // rss as a percentage of the total memory
  uint32_t start_time;  // start of the process, seconds since the epoch
  int32_t priority;
  int32_t nice;
  int32_t nproc;  // processes the record stands for; 1 from ItemGet
  int32_t nthr;   // threads
  int32_t state;  // 1 Sleep, 2 Unintr, 3 Run, 4 Zombie, 5 Stop, 7 Swap, 0 other
  char statusname[32];
  char pname[256];  // name of the parent; filled by OsProcListGet only
  uint64_t ticks;   // user + system ticks at the last sample
  float io_rate;    // I/O bytes per second since the previous sample
  int64_t io;       // I/O bytes at the last sample
  int32_t fd;       // open descriptors
};

// Samples process pid into *item, which keeps whatever a sample does not reach. When the
// CPU ticks went down since the previous sample (another process now has the pid, or the
// counter was reset), the sample becomes the new base and pcpu is 0. Returns 1 when the
// stat file of pid was read and named that pid, else 0 (the record then only gets
// "<noname>" when its name was empty). Serialised by a mutex of its own.
int ItemGet(ProcItem* item, long pid);

// The same, with the boot time (ProcBootTime) that start_time counts from given by the
// caller: a pass over many processes reads the uptime once instead of once per process.
int ItemGetInPass(ProcItem* item, long pid, time_t bootTime);

// The boot time in seconds since the epoch, from the clock and the uptime.
time_t ProcBootTime();

// The text that sampling pid into item with ItemGet, followed by a pass of the process table,
// would leave in item.full, in two steps; item is the record kept from the previous sample
// (zeroed when new). ItemCmdlineText writes into full the command line of pid, or the text item
// keeps when the command line reads empty; full stays empty when neither has any. For such an
// empty full, ItemShortNameText writes the short name from the stat file ("<noname>" when it has
// none); it returns 0 when the stat file shows the process gone, else 1.
void ItemCmdlineText(const ProcItem& item, long pid, char (&full)[4096]);
int ItemShortNameText(long pid, char (&full)[4096]);
