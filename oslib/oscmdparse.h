// oscmdparse.h
//
// Readers of the standard commands' output for the self-tests (oscmdtest.h): each takes the
// output lines of one command run with LANG=C and returns the figures the self-tests compare
// with the library's samplers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using CommandLines = std::vector<std::string>;

// "sar -u -q 1 2": the second "Average:" line gives the CPU percentages (with or without the
// steal column), the fourth the run queue.
struct SarCpuFigures {
  float user, nice, system, iowait, idle, used, runque;
};
SarCpuFigures ParseSarCpu(const CommandLines& lines);

// "sar -B 1 1": pages in and out per second from the "Average:" line.
struct SarPagingFigures {
  float pgin, pgout;
};
SarPagingFigures ParseSarPaging(const CommandLines& lines);

// "free -b", the "Mem:" line. With the newer layout (a header with "available") and
// useAvailable, used = total - available, buffers holds buffers and cache together and free
// holds the available figure; otherwise the six columns total, used, free, shared, buffers,
// cached are read as they stand. Used is reduced by buffers + cached when they are below it.
struct FreeMemFigures {
  int64_t total, used, free, shared, buffers, cached, available;
  bool newLayout;  // a line with "available" was seen
  float pct;       // used * 100 / total, 0 when total is 0
};
FreeMemFigures ParseFreeMem(const CommandLines& lines, bool useAvailable);

// The same "Mem:" line as the cached-memory check reads it: in the newer layout total, free,
// shared, buffers and cache together, available (used = total - available).
FreeMemFigures ParseFreeMemCached(const CommandLines& lines);

// "free -b", the "Swap:" line. A host without swap (total 0) gives 0 percent.
struct FreeSwapFigures {
  int64_t total, used, free;
  float pct;
};
FreeSwapFigures ParseFreeSwap(const CommandLines& lines);

// The first line of "uptime": the three load averages after its last colon and the user count
// before them.
struct UptimeLoadFigures {
  float load1, load5, load15;
  unsigned users;
};
UptimeLoadFigures ParseUptimeLoad(const std::string& line);

// The first line of "uptime" read as "up D days, H:M": days * 86400 + hours * 3600 +
// minutes * 60 (a shorter form gives what the fields happen to hold).
int ParseUptimeSeconds(const std::string& line);

// used * 100 / total, 0 when total is not above 0.
float OsTestPercent(int64_t used, int64_t total);
