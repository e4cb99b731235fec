// oscmdparse.cpp
#include "oscmdparse.h"

#include <cstdio>
#include <cstring>

namespace {

// Case-sensitive substring test on the raw line.
bool Has(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

// Older free versions count buffers and cache in used; the library does not.
void ReduceUsed(FreeMemFigures* f) {
  // Subtracts only when buffers + cached is strictly below used. Example: used 800, buffers 100,
  // cached 300 gives 400; used 300 with the same figures stays 300.
  if (f->buffers + f->cached < f->used) f->used -= f->buffers + f->cached;
  // The percentage is taken after the reduction, so it reflects the reduced used figure.
  f->pct = OsTestPercent(f->used, f->total);
}

}  // namespace

float OsTestPercent(int64_t used, int64_t total) {
  // A total of 0 or less, as on a host without swap, returns 0 instead of dividing by zero.
  if (total <= 0) return 0.0f;
  return static_cast<float>(static_cast<double>(used) * 100.0 / static_cast<double>(total));
}

SarCpuFigures ParseSarCpu(const CommandLines& lines) {
  SarCpuFigures f{};
  bool steal = false;
  int average = 0;
  for (const std::string& line : lines) {
    // Blank lines are skipped, so they do not advance the count of "Average:" lines.
    if (line.empty() || line[0] == '\r' || line[0] == '\n') continue;
    // The column header is the only line expected to contain "steal". Once seen, it adds a field
    // before idle in the later "Average:" lines.
    if (Has(line, "steal")) steal = true;
    if (!Has(line, "Average:")) continue;
    // The counter is zero-based. With fewer "Average:" lines than expected, the fields keep their
    // zero start values.
    if (average == 1) {
      float stealPct = 0;
      if (steal) {
        sscanf(line.c_str(), "%*s %*s %f %f %f %f %f %f", &f.user, &f.nice, &f.system, &f.iowait,
               &stealPct, &f.idle);
      } else {
        sscanf(line.c_str(), "%*s %*s %f %f %f %f %f", &f.user, &f.nice, &f.system, &f.iowait,
               &f.idle);
      }
      // Example: idle 87.5 gives used 12.5.
      f.used = 100.0f - f.idle;
    } else if (average == 3) {
      sscanf(line.c_str(), "%*s %f", &f.runque);
    }
    ++average;
  }
  return f;
}

SarPagingFigures ParseSarPaging(const CommandLines& lines) {
  SarPagingFigures f{};
  for (const std::string& line : lines) {
    // When several lines match, the last "Average:" line wins.
    if (Has(line, "Average:")) sscanf(line.c_str(), "%*s %f %f", &f.pgin, &f.pgout);
  }
  return f;
}

FreeMemFigures ParseFreeMem(const CommandLines& lines, bool useAvailable) {
  FreeMemFigures f{};
  for (const std::string& line : lines) {
    // Once set, the layout flag stays set for every later line.
    if (Has(line, "available")) f.newLayout = true;
    if (!Has(line, "Mem:")) continue;
    long long a = 0, b = 0, c = 0, d = 0, e = 0, g = 0;
    if (f.newLayout && useAvailable) {
      // Reads total, then skips used and free, then reads shared, buff/cache and available. cached
      // stays 0, so ReduceUsed subtracts only buffers. Example: total 1000, available 600, buffers
      // 150 gives used 400, reduced to 250.
      sscanf(line.c_str(), "%*s %lld %*s %*s %lld %lld %lld", &a, &b, &c, &d);
      f.total = a;
      f.shared = b;
      f.buffers = c;
      f.available = d;
      f.free = d;
      f.used = a - d;
    } else {
      sscanf(line.c_str(), "%*s %lld %lld %lld %lld %lld %lld", &a, &b, &c, &d, &e, &g);
      f.total = a;
      f.used = b;
      f.free = c;
      f.shared = d;
      f.buffers = e;
      f.cached = g;
    }
  }
  ReduceUsed(&f);
  return f;
}

FreeMemFigures ParseFreeMemCached(const CommandLines& lines) {
  FreeMemFigures f{};
  for (const std::string& line : lines) {
    if (Has(line, "available")) f.newLayout = true;
    if (!Has(line, "Mem:")) continue;
    if (!f.newLayout) {
      // An old-layout line goes through ParseFreeMem without available. The early return ignores
      // every later line.
      FreeMemFigures old = ParseFreeMem({line}, false);
      old.newLayout = false;
      return old;
    }
    long long a = 0, b = 0, c = 0, d = 0, e = 0;
    sscanf(line.c_str(), "%*s %lld %*s %lld %lld %lld %lld", &a, &b, &c, &d, &e);
    f.total = a;
    f.free = b;
    f.shared = c;
    f.buffers = d;
    f.available = e;
    f.used = a - e;
  }
  ReduceUsed(&f);
  return f;
}

FreeSwapFigures ParseFreeSwap(const CommandLines& lines) {
  FreeSwapFigures f{};
  for (const std::string& line : lines) {
    if (!Has(line, "Swap:")) continue;
    long long total = 0, used = 0, freeBytes = 0;
    // The last "Swap:" line wins. With none, all figures stay 0 and pct is 0.
    sscanf(line.c_str(), "%*s %lld %lld %lld\n", &total, &used, &freeBytes);
    f.total = total;
    f.used = used;
    f.free = freeBytes;
  }
  f.pct = OsTestPercent(f.used, f.total);
  return f;
}

UptimeLoadFigures ParseUptimeLoad(const std::string& line) {
  UptimeLoadFigures f{};
  std::string text = line;
  // The last colon is the one before the loads, because the clock and "up 3:04" hold earlier
  // colons. Example: "…, 2 users,  load average: 0.15, 0.10, 0.05" reads 0.15, 0.10 and 0.05.
  // Cutting at the colon and then at the last comma leaves "… 2 users", and the field after the
  // previous comma gives 2.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return f;
  sscanf(text.c_str() + colon + 1, "%f,%f,%f", &f.load1, &f.load5, &f.load15);
  text.resize(colon);
  const size_t comma = text.rfind(',');
  if (comma == std::string::npos) return f;
  text.resize(comma);
  const size_t before = text.rfind(',');
  if (before != std::string::npos) sscanf(text.c_str() + before + 1, "%u", &f.users);
  return f;
}

int ParseUptimeSeconds(const std::string& line) {
  int days = 0, hours = 0, minutes = 0;
  // Example: "10:32:01 up 3 days,  4:05, …" gives 3 * 86400 + 4 * 3600 + 5 * 60 = 273900.
  sscanf(line.c_str(), "%*s %*s %d %*s %d:%d", &days, &hours, &minutes);
  return days * 86400 + hours * 3600 + minutes * 60;
}
