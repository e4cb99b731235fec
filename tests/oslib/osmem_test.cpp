// Tests of the memory and swap samplers: exact arithmetic on fixture files, then the real
// kernel against free -b.
#include "osmem.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>

#include "oslib/logcapture.h"
#include "oslib/procfixture.h"
#include "sampleclock.h"

namespace {

// Values are in kB and the sampler multiplies them by 1024. used = total - free = 3000000 kB, and
// pmem = 3000000 / 4000000 = 75%, with buffers and cache still counted as used.
const char* const kMeminfo =
    "MemTotal:        4000000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    2500000 kB\n"
    "Buffers:          100000 kB\n"
    "Cached:           800000 kB\n"
    "SwapCached:         1000 kB\n"
    "Shmem:             50000 kB\n"
    "Slab:             120000 kB\n"
    "SwapTotal:       2000000 kB\n"
    "SwapFree:        1500000 kB\n"
    "HugePages_Total:       0\n";

constexpr int64_t KiB = 1024;

// The samplers' clock, moved by hand while it lives.
struct ManualClock {
  static inline time_t now = 1700000000;
  ManualClock() {
    SetSampleClock([] { return now; });
  }
  ~ManualClock() { SetSampleClock(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
};

TEST(OsMemGetFixture, FiguresInBytes) {
  FakeProc proc;
  proc.Write("meminfo", kMeminfo);
  proc.Write("vmstat", "nr_free_pages 1\npgpgin 1000\npgpgout 2000\npgfault 3000\npgmajfault 7\n");
  OsMemInfo mem{};
  EXPECT_EQ(OsMemGet(&mem), 1);
  EXPECT_EQ(mem.total, 4000000 * KiB);
  EXPECT_EQ(mem.free, 1000000 * KiB);
  EXPECT_EQ(mem.used, 3000000 * KiB);
  EXPECT_EQ(mem.available, 2500000 * KiB);
  EXPECT_EQ(mem.buffers, 100000 * KiB);
  EXPECT_EQ(mem.cached, 800000 * KiB);
  EXPECT_EQ(mem.shared, 50000 * KiB);
  EXPECT_EQ(mem.slab, 120000 * KiB);
  EXPECT_FLOAT_EQ(mem.pmem, 75);
  EXPECT_EQ(mem.pgpgin, 1000);
  EXPECT_EQ(mem.pgpgout, 2000);
  EXPECT_EQ(mem.pgfault, 3000);
  // The first sample has no earlier counters, so every rate is 0.
  EXPECT_FLOAT_EQ(mem.pgin_rate, 0);  // first sample
  EXPECT_GE(mem.time, std::time(nullptr) - 1);
}

TEST(OsMemGetFixture, PagingRatesCountKiB) {
  LogCapture log;
  FakeProc proc;
  ManualClock clock;
  proc.Write("meminfo", kMeminfo);
  proc.Write("vmstat", "pgpgin 1000\npgpgout 2000\npgfault 3000\n");
  OsMemInfo mem{};
  OsMemGet(&mem);
  ManualClock::now += 10;
  // pgpgin rises by 500 in 10 s, giving 50 KiB/s = 51200 bytes/s, and pgpgout rises by 100, giving
  // 10240. pgfault rises by 999, and 999 / 10 = 99 by integer division.
  proc.Write("vmstat", "pgpgin 1500\npgpgout 2100\npgfault 3999\n");
  OsMemGet(&mem);
  EXPECT_FLOAT_EQ(mem.pgin_rate, 50 * 1024);   // 500 KiB in 10 s
  EXPECT_FLOAT_EQ(mem.pgout_rate, 10 * 1024);  // 100 KiB in 10 s
  EXPECT_FLOAT_EQ(mem.pgfault_rate, 99);       // integer division
  const std::string osperf = log.File("osperf.log");
  EXPECT_NE(osperf.find(" OsMemGet Begin\n"), std::string::npos);
  EXPECT_NE(osperf.find(" OsMemGet End pmem 75.00% free 1024000000 buff 102400000 cache "
                        "819200000 slab 122880000 ppgin 51200.00/sec ppgout 10240.00/sec "
                        "ppgfault 99.00/sec Diff:10 "),
            std::string::npos)
      << osperf;
  EXPECT_NE(osperf.find(" Page 1024\n"), std::string::npos);
}

TEST(OsMemGetFixture, NoRateWithoutElapsedTimeOrWhenCountersGoDown) {
  FakeProc proc;
  ManualClock clock;
  proc.Write("meminfo", kMeminfo);
  proc.Write("vmstat", "pgpgin 1000\npgpgout 2000\npgfault 3000\n");
  OsMemInfo mem{};
  OsMemGet(&mem);
  // A clock that steps back gives no rate; so does the next call at the same second.
  ManualClock::now -= 100;  // the clock stepped back since the previous sample
  proc.Write("vmstat", "pgpgin 9000\npgpgout 9000\npgfault 9000\n");
  OsMemGet(&mem);
  EXPECT_FLOAT_EQ(mem.pgin_rate, 0);
  OsMemGet(&mem);  // no time has passed
  EXPECT_FLOAT_EQ(mem.pgout_rate, 0);
  ManualClock::now += 5;
  // pgpgin and pgfault fall below their stored values and give 0. pgpgout rises by 500 in 5 s: 100
  // KiB/s.
  proc.Write("vmstat", "pgpgin 10\npgpgout 9500\npgfault 10\n");
  OsMemGet(&mem);
  EXPECT_FLOAT_EQ(mem.pgin_rate, 0);
  EXPECT_FLOAT_EQ(mem.pgout_rate, 100 * 1024);
  EXPECT_FLOAT_EQ(mem.pgfault_rate, 0);
}

TEST(OsMemGetFixture, OldKernelFormats) {
  FakeProc proc;
  // The older "Mem:" line is taken without kB scaling, and used = 8000 - 2000. The paging counters
  // come from stat's "page" line.
  proc.Write("meminfo", "Mem: 8000 6000 2000 10 20 30\n");
  proc.Write("stat", "cpu 1 2 3 4\npage 111 222\nswap 0 0\n");
  OsMemInfo mem{};
  OsMemGet(&mem);
  EXPECT_EQ(mem.total, 8000);
  EXPECT_EQ(mem.free, 2000);
  EXPECT_EQ(mem.used, 6000);  // total - free
  EXPECT_EQ(mem.shared, 10);
  EXPECT_EQ(mem.buffers, 20);
  EXPECT_EQ(mem.cached, 30);
  EXPECT_FLOAT_EQ(mem.pmem, 75);
  EXPECT_EQ(mem.pgpgin, 111);
  EXPECT_EQ(mem.pgpgout, 222);
}

TEST(OsMemGetFixture, MissingFilesGiveZeros) {
  FakeProc proc;
  OsMemInfo mem{};
  mem.total = 5;
  mem.pmem = 50;
  // Missing files still return 1, and the earlier values in the struct are zeroed.
  EXPECT_EQ(OsMemGet(&mem), 1);
  EXPECT_EQ(mem.total, 0);
  EXPECT_FLOAT_EQ(mem.pmem, 0);
  EXPECT_EQ(mem.pgpgin, 0);
}

TEST(OsSwapGetFixture, Cases) {
  struct Case {
    const char* meminfo;
    int64_t total, used, free;
    float pswap;
  } cases[] = {
      {kMeminfo, 2000000 * KiB, 500000 * KiB, 1500000 * KiB, 25},
      {"MemTotal: 100 kB\nMemFree: 50 kB\n", 0, 0, 0, 0},
      {"Swap: 4000 1000 3000\nSwapTotal: 9 kB\n", 4000, 1000, 3000, 25},
  };
  for (const Case& c : cases) {
    FakeProc proc;
    proc.Write("meminfo", c.meminfo);
    OsSwapInfo swap{};
    EXPECT_EQ(OsSwapGet(&swap), 1);
    EXPECT_EQ(swap.total, c.total) << c.meminfo;
    EXPECT_EQ(swap.used, c.used) << c.meminfo;
    EXPECT_EQ(swap.free, c.free) << c.meminfo;
    EXPECT_FLOAT_EQ(swap.pswap, c.pswap) << c.meminfo;
  }
}

// The "Mem:" and "Swap:" lines of free -b, as numbers.
struct FreeLines {
  long long mem[6] = {};  // total used free shared buff/cache available
  long long swap[3] = {};
  bool ok = false;
};

// ok is set only when both the Mem and the Swap line were found. Columns that free does not print
// stay 0.
FreeLines RunFree() {
  FreeLines f;
  std::istringstream in(CommandOutput("free -b 2>/dev/null"));
  std::string line;
  int found = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string head;
    words >> head;
    if (head == "Mem:") {
      for (long long& v : f.mem) words >> v;
      ++found;
    } else if (head == "Swap:") {
      for (long long& v : f.swap) words >> v;
      ++found;
    }
  }
  f.ok = found == 2;
  return f;
}

constexpr long long kMoves = 256LL << 20;  // how far free figures may move between reads

TEST(OsMemGetKernel, AgreesWithFree) {
  OsMemInfo mem{};
  ASSERT_EQ(OsMemGet(&mem), 1);
  const FreeLines f = RunFree();
  if (!f.ok) GTEST_SKIP() << "free -b not available";
  // The total is fixed, so it must match exactly, while the other figures may move by kMoves
  // between the two reads.
  EXPECT_EQ(mem.total, f.mem[0]);
  EXPECT_NEAR(mem.free, f.mem[2], kMoves);
  EXPECT_NEAR(mem.shared, f.mem[3], kMoves);
  EXPECT_NEAR(mem.available, f.mem[5], kMoves);
  // free's buff/cache adds the reclaimable slab to buffers and cache.
  EXPECT_LE(mem.buffers + mem.cached, f.mem[4] + kMoves);
  EXPECT_GT(mem.pmem, 0);
  EXPECT_LT(mem.pmem, 100);
  EXPECT_GT(mem.pgfault, 0);
}

TEST(OsSwapGetKernel, AgreesWithFree) {
  OsSwapInfo swap{};
  ASSERT_EQ(OsSwapGet(&swap), 1);
  const FreeLines f = RunFree();
  if (!f.ok) GTEST_SKIP() << "free -b not available";
  EXPECT_EQ(swap.total, f.swap[0]);
  EXPECT_NEAR(swap.used, f.swap[1], kMoves);
  // used and free must add up to the total exactly.
  EXPECT_EQ(swap.used + swap.free, swap.total);
}

}  // namespace
