// Tests of the CPU sampler: exact arithmetic on fixture files, then the real kernel.
#include "oscpu.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>

#include "oslib/logcapture.h"
#include "oslib/procfixture.h"

namespace {

// The running count before the slash, less one and never below zero, gives runque: 3/200 gives 2.
const std::string kLoadAvg = "0.50 0.40 0.30 3/200 99\n";

TEST(OsCpuGetFixture, PerCpuLinesGiveIndexesAndCount) {
  FakeProc proc;
  proc.Write("loadavg", kLoadAvg);
  proc.Write("stat",
             "cpu  100 0 50 1000 0 0 0 0 0 0\n"
             "cpu0 50 0 25 500 0 0 0 0 0 0\n"
             "cpu1 50 0 25 500 0 0 0 0 0 0\n"
             "intr 12345 0 0\n"
             "ctxt 999\n");
  OsCpuMap cpus;
  // Key 0 holds the aggregate "cpu" line and cpuN sits at key N+1. The return value counts the
  // per-CPU lines, here 2, and the intr and ctxt lines are ignored.
  EXPECT_EQ(OsCpuGet(&cpus, 0, 0, 0), 2);
  ASSERT_EQ(cpus.size(), 3u);
  EXPECT_EQ(cpus.at(0).index, 0);
  EXPECT_EQ(cpus.at(2).index, 2);
  EXPECT_EQ(cpus.at(1).user, 50u);
  EXPECT_EQ(cpus.at(1).idle, 500u);
  // The first sample has no earlier counters to subtract, so all percentages are 0.
  EXPECT_FLOAT_EQ(cpus.at(1).pct_used, 0);  // first sample
  EXPECT_FLOAT_EQ(cpus.at(0).runque, 2);
}

TEST(OsCpuGetFixture, OnlyTheAllCpuLineCountsAsOneCpu) {
  FakeProc proc;
  proc.Write("loadavg", kLoadAvg);
  proc.Write("stat", "cpu  10 20 30 40 50 60 70 80\n");
  OsCpuMap cpus;
  // With only the aggregate line, one CPU is counted and the line is also stored at key 1. The
  // eighth field, 80, is steal.
  EXPECT_EQ(OsCpuGet(&cpus, 0, 0, 0), 1);
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus.at(1).index, 1);
  EXPECT_EQ(cpus.at(1).user, 10u);
  EXPECT_EQ(cpus.at(1).steal, 80u);
}

TEST(OsCpuGetFixture, PercentagesOfTheDeltas) {
  FakeProc proc;
  proc.Write("loadavg", kLoadAvg);
  proc.Write("stat", "cpu 100 5 100 100 7 0 0 0\ncpu0 100 5 100 100 7 0 0 0\n");
  OsCpuMap cpus;
  OsCpuGet(&cpus, 0, 0, 0);
  // The deltas are user 30, system 10 and idle 60, 100 ticks in all, so user is 30%, system 10%,
  // idle 60% and used = 100 - 60 = 40%.
  proc.Write("stat", "cpu 130 5 110 160 7 0 0 0\ncpu0 130 5 110 160 7 0 0 0\n");
  EXPECT_EQ(OsCpuGet(&cpus, 0, 0, 0), 1);
  const OsCpuInfo& c = cpus.at(1);
  EXPECT_FLOAT_EQ(c.pct_used, 40);
  EXPECT_FLOAT_EQ(c.pct_user, 30);
  EXPECT_FLOAT_EQ(c.pct_system, 10);
  EXPECT_FLOAT_EQ(c.pct_idle, 60);
  EXPECT_FLOAT_EQ(c.pct_nice, 0);
  EXPECT_FLOAT_EQ(c.pct_iowait, 0);
  EXPECT_EQ(c.user, 130u);
}

TEST(OsCpuGetFixture, CountersThatGoDownCountZero) {
  FakeProc proc;
  proc.Write("loadavg", kLoadAvg);
  // iowait goes down between samples (the kernel allows it), and the steal counter
  // starts again from a low value.
  proc.Write("stat", "cpu0 100 0 100 100 500 0 0 900\n");
  OsCpuMap cpus;
  OsCpuGet(&cpus, 0, 0, 0);
  // iowait falls from 500 to 400 and steal from 900 to 3; both count as zero. The remaining total
  // is user 50 + idle 50, giving 50% each.
  proc.Write("stat", "cpu0 150 0 100 150 400 0 0 3\n");
  OsCpuGet(&cpus, 0, 0, 0);
  const OsCpuInfo& c = cpus.at(1);
  EXPECT_FLOAT_EQ(c.pct_iowait, 0);
  EXPECT_FLOAT_EQ(c.pct_steal, 0);
  EXPECT_FLOAT_EQ(c.pct_user, 50);
  EXPECT_FLOAT_EQ(c.pct_idle, 50);
  EXPECT_FLOAT_EQ(c.pct_used, 50);
}

TEST(OsCpuGetFixture, NoChangeGivesZeroPercentages) {
  FakeProc proc;
  proc.Write("stat", "cpu0 1 2 3 4\n");
  OsCpuMap cpus;
  OsCpuGet(&cpus, 0, 0, 0);
  // Unchanged counters give a zero total delta, so every percentage stays 0 instead of dividing by
  // zero.
  OsCpuGet(&cpus, 0, 0, 0);
  EXPECT_FLOAT_EQ(cpus.at(1).pct_used, 0);
  EXPECT_FLOAT_EQ(cpus.at(1).pct_idle, 0);
  EXPECT_FLOAT_EQ(cpus.at(1).runque, 0);  // no loadavg file
}

TEST(OsCpuGetFixture, FlagOneAveragesTheCpusIntoTheAllCpuEntry) {
  LogCapture log;
  FakeProc proc;
  proc.Write("stat", "cpu 0 0 0 0\ncpu0 0 0 0 0\ncpu1 0 0 0 0\n");
  OsCpuMap cpus;
  // With flag 1, key 0's pct_used becomes the mean of the per-CPU figures, (50 + 30) / 2 = 40,
  // although the aggregate line itself shows only idle time. The log lines of both calls are then
  // checked.
  OsCpuGet(&cpus, 0, 0, 1);
  proc.Write("stat", "cpu 0 0 0 200\ncpu0 50 0 0 50\ncpu1 30 0 0 70\n");
  EXPECT_EQ(OsCpuGet(&cpus, 0, 0, 1), 2);
  EXPECT_FLOAT_EQ(cpus.at(0).pct_used, 40);
  EXPECT_FLOAT_EQ(cpus.at(1).pct_used, 50);
  EXPECT_FLOAT_EQ(cpus.at(2).pct_used, 30);
  const std::string osperf = log.File("osperf.log");
  for (const char* line :
       {" OsCpuGet Begin. CollectCpuSum(1)\n", " OsCpuGet Not Used Cpu Sum\n",
        " OsCpuGet End Count 2 sumcpu 0.00% totcpu 0.00%\n", " OsCpuGet Used Cpu Sum(40.00%)\n",
        " OsCpuGet End Count 2 sumcpu 40.00% totcpu 40.00%\n"}) {
    EXPECT_NE(osperf.find(line), std::string::npos) << line << osperf;
  }
}

TEST(OsCpuGetFixture, CpuMissingFromTheNextSampleIsErased) {
  FakeProc proc;
  proc.Write("stat", "cpu 1 1 1 1\ncpu0 1 1 1 1\ncpu1 1 1 1 1\n");
  OsCpuMap cpus;
  OsCpuGet(&cpus, 0, 0, 0);
  // Makes the stored samples one second older than the next read; cpu1 then drops out of stat, and
  // its key 2 is erased.
  for (auto& [index, info] : cpus) info.time -= 1;  // the previous sample was a second ago
  proc.Write("stat", "cpu 2 2 2 2\ncpu0 2 2 2 2\n");
  EXPECT_EQ(OsCpuGet(&cpus, 0, 0, 0), 1);
  EXPECT_EQ(cpus.count(2), 0u);
  EXPECT_EQ(cpus.count(1), 1u);
}

TEST(OsCpuGetFixture, MissingStatFileLeavesTheMapEmpty) {
  FakeProc proc;
  OsCpuMap cpus;
  // Without a stat file the call still returns 1 but stores no entry.
  EXPECT_EQ(OsCpuGet(&cpus, 0, 0, 0), 1);
  EXPECT_TRUE(cpus.empty());
}

TEST(OsCpuGetFixture, RunQueueFromTheFourthLoadField) {
  struct Case {
    const char* loadavg;
    float runque;
  } cases[] = {
      {"0.50 0.40 0.30 3/200 99\n", 2}, {"0.50 0.40 0.30 0/200 99\n", 0}, {"1 1 1 1/10 5\n", 0}};
  for (const Case& c : cases) {
    FakeProc proc;
    proc.Write("loadavg", c.loadavg);
    proc.Write("stat", "cpu0 1 1 1 1\n");
    OsCpuMap cpus;
    OsCpuGet(&cpus, 0, 0, 0);
    EXPECT_FLOAT_EQ(cpus.at(1).runque, c.runque) << c.loadavg;
  }
}

TEST(OsCpuGetKernel, CountsOnlineCpusAndGivesSanePercentages) {
  OsCpuMap cpus;
  const int count = OsCpuGet(&cpus, 0, 0, 0);
  EXPECT_EQ(count, get_nprocs());
  // The map holds the aggregate entry in addition to one entry per online CPU.
  EXPECT_EQ(cpus.size(), static_cast<size_t>(count) + 1);
  // Burn some CPU so that the second sample covers a measurable interval.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  volatile unsigned long spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  EXPECT_EQ(OsCpuGet(&cpus, 0, 0, 1), count);
  for (const auto& [index, c] : cpus) {
    EXPECT_GE(c.pct_used, 0) << index;
    // The upper bound allows a little float rounding above 100.
    EXPECT_LE(c.pct_used, 100.01) << index;
    const float sum = c.pct_user + c.pct_nice + c.pct_system + c.pct_idle + c.pct_iowait +
                      c.pct_irq + c.pct_softirq + c.pct_steal;
    // The sum is only checked when the interval had ticks; an entry with no delta has every
    // percentage at 0.
    if (c.pct_used > 0 || c.pct_idle > 0) {
      EXPECT_NEAR(sum, 100, 0.1) << index;
    }
    EXPECT_GE(c.runque, 0);
  }
  // This process was busy for the whole interval.
  EXPECT_GT(cpus.at(0).pct_used, 0);
}

}  // namespace
