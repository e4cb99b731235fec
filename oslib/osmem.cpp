// osmem.cpp
#include "osmem.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "procroot.h"
#include "sampleclock.h"
#include "samplerlock.h"
#include "stdfile.h"
#include "vlog.h"

namespace {

constexpr const char* kLog = "osperf.log";

// The kernel counts paging in KiB, whatever the page size.
constexpr int64_t kPagingUnit = 1024;

void ReadMemInfo(OsMemInfo& mem) {
  UniqueStream fp = OpenStream(ProcPath("meminfo"), "re");
  if (!fp) {
    return;
  }
  ForEachLine(fp.get(), [&mem](const char* line) {
    // Older meminfo has a "Mem:" summary line of byte counts, taken as they are; newer files give
    // "Name: N kB" lines, handled below.
    if (std::strncmp(line, "Mem: ", 5) == 0) {
      long long v[6] = {};
      std::sscanf(line, "Mem: %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5]);
      mem.total = v[0], mem.used = v[1], mem.free = v[2];
      mem.shared = v[3], mem.buffers = v[4], mem.cached = v[5];
      return true;
    }
    char name[128];
    long long kb = 0;
    // Lines without both a name and a number are skipped; known names are scaled from KiB to
    // bytes, e.g. "MemTotal: 2048 kB" gives 2097152, and unknown names are ignored.
    if (std::sscanf(line, "%127s %lld %*s", name, &kb) != 2) {
      return true;
    }
    struct Key {
      const char* name;
      int64_t OsMemInfo::*field;
    };
    // Maps each meminfo name to the OsMemInfo field it fills, through a pointer to member.
    static constexpr Key kKeys[] = {
        {"MemTotal:", &OsMemInfo::total},  {"MemFree:", &OsMemInfo::free},
        {"Buffers:", &OsMemInfo::buffers}, {"Cached:", &OsMemInfo::cached},
        {"Shmem:", &OsMemInfo::shared},    {"MemAvailable:", &OsMemInfo::available},
        {"Slab:", &OsMemInfo::slab},
    };
    for (const Key& key : kKeys) {
      if (std::strcmp(name, key.name) == 0) mem.*key.field = kb * 1024;
    }
    return true;
  });
}

void ReadPaging(OsMemInfo& mem) {
  UniqueStream fp = OpenStream(ProcPath("vmstat"), "re");
  // When vmstat opens, it supplies all three counters and the stat fallback is not read.
  if (fp) {
    ForEachLine(fp.get(), [&mem](const char* line) {
      char name[64];
      long long value = 0;
      if (std::sscanf(line, "%63s %lld", name, &value) != 2) return true;
      if (std::strcmp(name, "pgpgin") == 0) mem.pgpgin = value;
      if (std::strcmp(name, "pgpgout") == 0) mem.pgpgout = value;
      if (std::strcmp(name, "pgfault") == 0) mem.pgfault = value;
      return true;
    });
    return;
  }
  // Kernels without vmstat keep the paging counts on the "page" line of stat.
  fp = OpenStream(ProcPath("stat"), "re");
  if (!fp) {
    return;
  }
  ForEachLine(fp.get(), [&mem](const char* line) {
    // Takes the first line containing "page " and ends the scan; the two numbers after its first
    // word are the in and out counts.
    if (std::strstr(line, "page ") == nullptr) return true;
    long long in = 0, out = 0;
    std::sscanf(line, "%*s %lld %lld", &in, &out);
    mem.pgpgin = in;
    mem.pgpgout = out;
    return false;
  });
}

// Per-second rate of a counter; a counter that went down counts 0.
int64_t Rate(int64_t now, int64_t before, int32_t seconds) {
  // Integer division drops the remainder: 3001 over 2 seconds gives 1500.
  return now > before ? (now - before) / seconds : 0;
}

// Sets the rates against the previous sample; returns the elapsed seconds used, or 0.
int32_t SetRates(OsMemInfo& mem, const OsMemInfo& prev) {
  const auto elapsed = static_cast<int32_t>(mem.time - prev.time);
  // No previous sample (time 0, as in a zeroed record) or no whole second elapsed leaves the rates
  // at 0.
  if (prev.time <= 0 || elapsed <= 0) {
    return 0;
  }
  // Example: pgpgin up by 3000 over 2 seconds gives 1500 times 1024, or 1536000 bytes per second.
  mem.pgin_rate = static_cast<float>(Rate(mem.pgpgin, prev.pgpgin, elapsed) * kPagingUnit);
  mem.pgout_rate = static_cast<float>(Rate(mem.pgpgout, prev.pgpgout, elapsed) * kPagingUnit);
  mem.pgfault_rate = static_cast<float>(Rate(mem.pgfault, prev.pgfault, elapsed));
  return elapsed;
}

void ReadSwap(OsSwapInfo& swap) {
  UniqueStream fp = OpenStream(ProcPath("meminfo"), "re");
  if (!fp) {
    return;
  }
  ForEachLine(fp.get(), [&swap](const char* line) {
    // A "Swap:" summary line is taken in bytes and ends the scan.
    if (std::strncmp(line, "Swap: ", 6) == 0) {
      long long total = 0, used = 0, free = 0;
      std::sscanf(line, "Swap: %lld %lld %lld", &total, &used, &free);
      swap.total = total, swap.used = used, swap.free = free;
      return false;
    }
    char name[128];
    long long kb = 0;
    if (std::sscanf(line, "%127s %lld %*s", name, &kb) != 2) return true;
    if (std::strcmp(name, "SwapTotal:") == 0) {
      swap.total = kb * 1024;
    } else if (std::strcmp(name, "SwapFree:") == 0) {
      swap.free = kb * 1024;
      // used is computed when SwapFree is read, from the total read so far, so it relies on
      // SwapTotal coming earlier in the file.
      swap.used = swap.total - swap.free;
    }
    return true;
  });
}

}  // namespace

int OsMemGet(OsMemInfo* mem, int /*reserved*/) {
  LogToFile(kLog, "OsMemGet Begin\n");
  int32_t elapsed = 0;
  static CMutext m_mutex;
  // When the lock fails *mem keeps its old contents, and the end log reports them with elapsed 0.
  if (CMutextGuard lock(m_mutex); SamplerLocked(lock)) {
    OsMemInfo now{};
    now.time = SampleNow();
    ReadMemInfo(now);
    // used is recomputed from total and free, overriding the used value of a Mem: line; pmem is
    // then, e.g., 3 GiB used of 4 giving 75.
    now.used = now.total - now.free;
    if (now.total > 0) {
      now.pmem = static_cast<float>(static_cast<double>(now.used) * 100.0 /
                                    static_cast<double>(now.total));
    }
    ReadPaging(now);
    // *mem serves as the previous sample, so the caller passes the same record on each call for
    // the rates to span the interval between calls; it is then overwritten.
    elapsed = SetRates(now, *mem);
    *mem = now;
  }
  LogToFile(kLog,
            "OsMemGet End pmem %.2f%% free %lld buff %lld cache %lld slab %lld ppgin %.2f/sec "
            "ppgout %.2f/sec ppgfault %.2f/sec Diff:%d Page %u\n",
            mem->pmem, static_cast<long long>(mem->free), static_cast<long long>(mem->buffers),
            static_cast<long long>(mem->cached), static_cast<long long>(mem->slab), mem->pgin_rate,
            mem->pgout_rate, mem->pgfault_rate, elapsed, static_cast<unsigned>(kPagingUnit));
  return 1;
}

int OsSwapGet(OsSwapInfo* swap, int /*reserved1*/, int /*reserved2*/) {
  LogToFile(kLog, "OsSwapGet Begin\n");
  static CMutext m_mutex;
  if (CMutextGuard lock(m_mutex); SamplerLocked(lock)) {
    OsSwapInfo now{};
    now.time = SampleNow();
    ReadSwap(now);
    // A total of 0 (no swap) leaves pswap at 0 rather than dividing by zero.
    if (now.total > 0) {
      now.pswap = static_cast<float>(static_cast<double>(now.used) * 100.0 /
                                     static_cast<double>(now.total));
    }
    *swap = now;
  }
  LogToFile(kLog, "OsSwapGet End swap %.2f%%\n", swap->pswap);
  return 1;
}
