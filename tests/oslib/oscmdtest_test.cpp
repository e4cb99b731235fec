// Tests of the self-tests: the readers of the commands' output on fixed texts, each self-test
// on this machine against the real commands, and the comparison table's ranges on a fixture
// process file system where the live figures would be too noisy.
#include "oscmdtest.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "comparetable.h"
#include "defaultcmd.h"
#include "oscmdparse.h"
#include "oslib/childproc.h"
#include "oslib/logcapture.h"
#include "oslib/procfixture.h"
#include "stdcmd.h"
#include "velstrncpy.h"

namespace {

bool HaveSar() { return access("/usr/bin/sar", X_OK) == 0; }

// Renders the comparison table into an open_memstream buffer so that tests can search its text.
// buf and len become valid only after fclose, and the string is built from len rather than a
// terminator; free releases the stream's buffer.
std::string Printed() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  CompareTablePrintTo(out);
  fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}

// The printed table names the item (it lies outside its range).
bool Reported(const char* item) {
  // Requires a space on both sides of the name, so an item only matches as a whole word, not as
  // part of a longer item name.
  return Printed().find(std::string(" ") + item + " ") != std::string::npos;
}

// Looks the item up with an empty second argument. A missing item adds a nonfatal failure naming
// it and returns the zeroed item, so the checks that follow compare zeros instead of crashing.
CompareItem Item(const char* name) {
  CompareItem item{};
  EXPECT_TRUE(CompareTableFind(name, "", &item)) << name;
  return item;
}

// Installs the preset registry with the commands found on this host.
void InstallRegistry() {
  // The order matters: the preset fills the directories and the map, each command is then resolved
  // in place through the reference, and only the resolved map is installed.
  DefaultPathList dirs;
  DefaultCommandMap map;
  DefaultPathPreset(&dirs, &map);
  for (auto& [code, cmd] : map) DefaultPathFind(dirs, &cmd);
  defaultCommandPathSet(map);
}

// Each test starts and ends with an empty comparison table. log_ sends the logger's files to a
// private directory that tests read back through File().
class SelfTest : public ::testing::Test {
 protected:
  SelfTest() { CompareTableClear(); }
  ~SelfTest() override {
    CompareTableClear();
    // Empties the command registry so that a test that called InstallRegistry does not reach later
    // tests, which expect "Command not found" from an empty registry.
    defaultCommandPathSet({});
  }
  LogCapture log_;
};

// ---- readers ----

TEST(SelfTestParse, SarCpuWithAndWithoutSteal) {
  // The figures come from the Average rows, not the 07:00:02 sample whose idle is 90. used is 100
  // - idle = 100 - 85.75 = 14.25, which equals user+nice+system+iowait+steal. runque is 3, from
  // the Average row under runq-sz.
  const CommandLines withSteal = {
      "Linux 6.1.0 (host) \t12/14/2026 \t_x86_64_\t(8 CPU)",
      "",
      "07:00:01 PM     CPU     %user     %nice   %system   %iowait    %steal     %idle",
      "07:00:02 PM     all      9.00      0.00      1.00      0.00      0.00     90.00",
      "Average:        CPU     %user     %nice   %system   %iowait    %steal     %idle",
      "Average:        all     10.50      0.25      2.00      1.00      0.50     85.75",
      "Average:     runq-sz  plist-sz   ldavg-1   ldavg-5  ldavg-15   blocked",
      "Average:           3      1200      2.10      1.00      0.50         0"};
  SarCpuFigures f = ParseSarCpu(withSteal);
  EXPECT_FLOAT_EQ(f.user, 10.5f);
  EXPECT_FLOAT_EQ(f.nice, 0.25f);
  EXPECT_FLOAT_EQ(f.system, 2.0f);
  EXPECT_FLOAT_EQ(f.iowait, 1.0f);
  EXPECT_FLOAT_EQ(f.idle, 85.75f);
  EXPECT_FLOAT_EQ(f.used, 14.25f);
  EXPECT_FLOAT_EQ(f.runque, 3.0f);

  // Without a %steal column, idle still comes from the right column: 86.25, so used = 100 - 86.25
  // = 13.75 and runque = 7.
  const CommandLines noSteal = {
      "Average:        CPU     %user     %nice   %system   %iowait     %idle",
      "Average:        all     10.50      0.25      2.00      1.00     86.25",
      "Average:     runq-sz  plist-sz", "Average:           7      1200"};
  f = ParseSarCpu(noSteal);
  EXPECT_FLOAT_EQ(f.idle, 86.25f);
  EXPECT_FLOAT_EQ(f.used, 13.75f);
  EXPECT_FLOAT_EQ(f.runque, 7.0f);
}

TEST(SelfTestParse, FreeLayouts) {
  // The "available" header selects the newer layout. used = total - available = 1000 - 600 = 400
  // and free takes available (600). buffers takes the buff/cache column (500), and pct = 400 /
  // 1000 = 40.
  const CommandLines newer = {
      "               total        used        free      shared  buff/cache   available",
      "Mem:            1000         300         200          10         500         600",
      "Swap:              0           0           0"};
  FreeMemFigures m = ParseFreeMem(newer, true);
  EXPECT_TRUE(m.newLayout);
  EXPECT_EQ(m.total, 1000);
  EXPECT_EQ(m.used, 400);  // total - available; buff/cache is not below it
  EXPECT_EQ(m.free, 600);
  EXPECT_EQ(m.shared, 10);
  EXPECT_EQ(m.buffers, 500);
  EXPECT_FLOAT_EQ(m.pct, 40.0f);

  const CommandLines older = {
      "             total       used       free     shared    buffers     cached",
      "Mem:          1000        900        100         10        100        300"};
  // In the older layout pct follows the reduced used figure: 500 / 1000 = 50.
  m = ParseFreeMem(older, true);
  EXPECT_FALSE(m.newLayout);
  EXPECT_EQ(m.used, 500);  // 900 less buffers and cache
  EXPECT_EQ(m.cached, 300);
  EXPECT_FLOAT_EQ(m.pct, 50.0f);

  // The cached reader keeps free's own free column (200) and reports available separately, unlike
  // ParseFreeMem, which puts available into free.
  m = ParseFreeMemCached(newer);
  EXPECT_EQ(m.free, 200);
  EXPECT_EQ(m.shared, 10);
  EXPECT_EQ(m.buffers, 500);
  EXPECT_EQ(m.available, 600);
}

TEST(SelfTestParse, SwapWithoutSwapIsZeroPercent) {
  struct Case {
    const char* line;
    int64_t total, used;
    float pct;
  } cases[] = {{"Swap:              0           0           0", 0, 0, 0.0f},
               {"Swap:           1000         250         750", 1000, 250, 25.0f},
               {"Swap:  8589934592  4294967296  4294967296", 8589934592, 4294967296, 50.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The figures are read from the second line only; the first line plays the header row and its
    // words are not checked.
    const FreeSwapFigures f = ParseFreeSwap({"header", c.line});
    EXPECT_EQ(f.total, c.total);
    EXPECT_EQ(f.used, c.used);
    EXPECT_EQ(f.pct, c.pct);  // exact: 0, never NaN
  }
}

TEST(SelfTestParse, UptimeLines) {
  struct Case {
    const char* line;
    float l1, l5, l15;
    unsigned users;
    int seconds;
  } cases[] = {
      {" 19:17:04 up  4:34,  0 user,  load average: 7.33, 5.76, 8.43", 7.33f, 5.76f, 8.43f, 0, -1},
      {" 10:00:00 up 3 days,  2:05,  5 users,  load average: 0.10, 0.20, 0.30", 0.1f, 0.2f, 0.3f, 5,
       3 * 86400 + 2 * 3600 + 5 * 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const UptimeLoadFigures f = ParseUptimeLoad(c.line);
    EXPECT_FLOAT_EQ(f.load1, c.l1);
    EXPECT_FLOAT_EQ(f.load5, c.l5);
    EXPECT_FLOAT_EQ(f.load15, c.l15);
    EXPECT_EQ(f.users, c.users);
    if (c.seconds >= 0) {
      EXPECT_EQ(ParseUptimeSeconds(c.line), c.seconds);
    }
  }
}

// num[0..3] hold the dotted version numbers and num[4..5] the numbers after the dash. For example
// "2.6.18-194.3.1.el5" gives 2,6,18,0,194,3. A release with no digits gives pattern 0 and all
// zeros.
TEST(SelfTestParse, KernelReleasePatterns) {
  struct Case {
    const char* release;
    int pattern;
    int num[6];
  } cases[] = {
      {"2.6.18-194.3.1.el5", 3, {2, 6, 18, 0, 194, 3}},
      {"3.10.0-957.el7.x86_64", 4, {3, 10, 0, 0, 957, 0}},
      {"2.6.32.12-0.7-default", 1, {2, 6, 32, 12, 0, 7}},
      {"4.19.0.1-5", 2, {4, 19, 0, 1, 5, 0}},
      {"6.1.0-13-amd64", 4, {6, 1, 0, 0, 13, 0}},
      {"linux", 0, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    OsKernelVersion k{};
    OsKernelVersionParse(c.release, &k);
    EXPECT_EQ(k.pattern, c.pattern);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(k.num[i], c.num[i]) << i;
    // The release text is kept as given, even when no pattern matched.
    EXPECT_STREQ(k.release, c.release);
  }
}

// ---- the command runner ----

TEST(StdCommand, ChildGetsLangC) {
  const char* old = getenv("LANG");
  // Copies LANG's value before setenv, since the pointer getenv returned may not stay valid once
  // the variable is replaced.
  const std::string saved = old ? old : "";
  setenv("LANG", "de_DE.UTF-8", 1);
  CommandLines lines;
  const int started = RunStdCommand({"/usr/bin/printenv", "LANG"}, &lines);
  // LANG is restored before any ASSERT, so a failing check cannot leave the changed locale for
  // later tests.
  if (old) {
    setenv("LANG", saved.c_str(), 1);
  } else {
    unsetenv("LANG");
  }
  ASSERT_EQ(started, 1);
  // The child prints "C" although the parent set a German locale, so the runner overrides LANG for
  // the commands it starts.
  EXPECT_EQ(lines, CommandLines{"C"});
}

TEST(StdCommand, FirstCandidateThatStarts) {
  CommandLines lines;
  // A lone candidate that cannot be started gives 0. RunFirstStdCommand gives 1 here when a later
  // candidate runs, and -1 when none of them starts.
  EXPECT_EQ(RunStdCommand({"/nonexistent/sar"}, &lines), 0);
  EXPECT_EQ(RunFirstStdCommand({{"/nonexistent/sar"}, {"/bin/echo", "x"}}, &lines), 1);
  EXPECT_EQ(lines, CommandLines{"x"});
  EXPECT_EQ(RunFirstStdCommand({{"/nonexistent/a"}, {"/nonexistent/b"}}, &lines), -1);
}

// ---- each self-test on this machine ----

TEST_F(SelfTest, SwapAgainstFree) {
  ASSERT_EQ(OsSwapTest(), 1);
  const CompareItem total = Item("SWAP_TOTAL");
  // (no separate comment)
  EXPECT_EQ(total.cmd_sum, total.lib_sum);  // both read the kernel's SwapTotal
  const CompareItem pct = Item("SWAP_PCT");
  // The swap percentage must never be NaN; when there is no swap at all it must be exactly 0.
  EXPECT_FALSE(std::isnan(pct.cmd_fsum));
  if (total.cmd_sum == 0) {
    EXPECT_EQ(pct.cmd_fsum, 0.0f);
  }
  EXPECT_FALSE(Reported("SWAP_TOTAL"));
  EXPECT_NE(log_.File("ostest.log").find("OsSwapTest Swap:"), std::string::npos);
}

TEST_F(SelfTest, LoadAgainstUptimeAndPs) {
  ASSERT_EQ(OsLoadTest(), 1);
  EXPECT_GT(Item("LOAD_PROC").cmd_sum, 1);  // the header and at least this process
  // One run of the test records exactly one sample of the one-minute load.
  EXPECT_EQ(Item("LOAD_LOAD1M").count, 1);
  EXPECT_NE(log_.File("ostest.log").find("OsLoadTest:  "), std::string::npos);
  EXPECT_FALSE(Reported("LOAD_TIMEOVER"));
}

TEST_F(SelfTest, CpuAgainstSar) {
  if (!HaveSar()) GTEST_SKIP() << "sysstat's sar is not installed";
  ASSERT_EQ(OsCpuTest(), 1);
  const CompareItem idle = Item("CPU_IDLE");
  const CompareItem used = Item("CPU_USED");
  EXPECT_GE(idle.cmd_fsum, 0.0f);
  EXPECT_LE(idle.cmd_fsum, 100.0f);
  // The command's used figure is exactly 100 minus its idle figure, as in the parser tests.
  EXPECT_FLOAT_EQ(used.cmd_fsum, 100.0f - idle.cmd_fsum);
  // The library's percentages of one interval add up to 100.
  EXPECT_FALSE(Reported("CPU_TOTAL")) << Printed();
  EXPECT_NE(log_.File("ostest.log").find("OsCpuTest Average:"), std::string::npos);
}

TEST_F(SelfTest, MemAgainstSarAndFree) {
  if (!HaveSar()) GTEST_SKIP() << "sysstat's sar is not installed";
  // Before InstallRegistry the memory test cannot find its commands, returns 0 and logs the "not
  // found" line. After installing, it is run again.
  EXPECT_EQ(OsMemTest(), 0);  // the agent's registry is empty
  EXPECT_NE(log_.File("ostest.log").find("MEM Command not found\n"), std::string::npos);
  // Clears the first run's items so that the second run's comparison stands alone.
  CompareTableClear();
  InstallRegistry();
  ASSERT_EQ(OsMemTest(), 1);
  const CompareItem total = Item("MEM_TOTAL");
  EXPECT_EQ(total.cmd_sum, total.lib_sum);
  EXPECT_GT(total.cmd_sum, 0);
  EXPECT_FALSE(Reported("MEM_TOTAL"));
}

TEST_F(SelfTest, UptimeStepsOneSecond) {
  // OsUptimeTest writes its result line to stderr, so stderr is captured around the call.
  testing::internal::CaptureStderr();
  const int result = OsUptimeTest();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 1) << out;
  EXPECT_NE(out.find("Uptime Result [OK]\n"), std::string::npos);
}

TEST_F(SelfTest, MemCachedCheck) {
  EXPECT_EQ(OsMemCachedCheck(), 0);
  EXPECT_NE(log_.File("osperf.log").find("MEM Command not found.\n"), std::string::npos);
  InstallRegistry();
  // With the registry installed the check returns a kind from 0 to 2 and logs its buff/cache
  // difference.
  const int kind = OsMemCachedCheck();
  EXPECT_GE(kind, 0);
  EXPECT_LE(kind, 2);
  EXPECT_NE(log_.File("osperf.log").find("DIFF: BuffCache["), std::string::npos);
}

TEST_F(SelfTest, KernelVersionOfThisHost) {
  OsKernelVersion k{};
  ASSERT_TRUE(OsKernelVersionGet(&k));
  struct utsname name {};
  ASSERT_EQ(uname(&name), 0);
  // The test expects the stored release to be uname's release cut to at most 127 characters.
  EXPECT_EQ(std::string(k.release), std::string(name.release).substr(0, 127));
  OsKernelVersion parsed{};
  OsKernelVersionParse(name.release, &parsed);
  EXPECT_EQ(k.pattern, parsed.pattern);
  const std::string numbers = std::to_string(k.num[0]) + "." + std::to_string(k.num[1]) + ".";
  EXPECT_NE(log_.File("osperf.log").find(numbers), std::string::npos);
}

// A password on another process's command line never reaches the log or the console.
TEST_F(SelfTest, ProcListMasksOtherCommandLines) {
  // The child's command line carries "-p topsecret". The log must show that argument as **** while
  // "-f x" stays as it was.
  ChildProc child({"-p", "topsecret", "-f", "x"});
  ASSERT_GT(child.pid(), 0);
  testing::internal::CaptureStderr();
  OsProcListTest(nullptr);
  const std::string out = testing::internal::GetCapturedStderr();
  const std::string logText = log_.File("ostest.log");
  EXPECT_NE(out.find("ProcList Result ["), std::string::npos);
  const std::string cmdget = "[cmdget]\t" + std::to_string(child.pid()) + " ";
  const size_t at = logText.find(cmdget);
  ASSERT_NE(at, std::string::npos) << logText;
  // Cuts out the single cmdget line of the child's pid, up to the next newline.
  const std::string line = logText.substr(at, logText.find('\n', at) - at);
  EXPECT_NE(line.find("-p **** -f x"), std::string::npos) << line;
  // The secret must appear nowhere, neither in the log file nor in the captured console text.
  EXPECT_EQ(logText.find("topsecret"), std::string::npos);
  EXPECT_EQ(out.find("topsecret"), std::string::npos);
  EXPECT_NE(logText.find("OsProcListTest End [osget:"), std::string::npos);
}

// ---- the ranges on a fixture process file system ----

std::string RealMeminfoWith(long long extraTotalKb, long long swapKb) {
  // Copies the live meminfo but adds extraTotalKb to MemTotal and sets both SwapTotal and SwapFree
  // to swapKb, so the copy shows no swap in use. rfind(prefix, 0) == 0 is a prefix test. Every
  // other line passes through unchanged.
  std::ifstream in("/proc/meminfo");
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    long long kb = 0;
    if (sscanf(line.c_str(), "MemTotal: %lld kB", &kb) == 1) {
      out << "MemTotal: " << kb + extraTotalKb << " kB\n";
    } else if (line.rfind("SwapTotal:", 0) == 0) {
      out << "SwapTotal: " << swapKb << " kB\n";
    } else if (line.rfind("SwapFree:", 0) == 0) {
      out << "SwapFree: " << swapKb << " kB\n";
    } else {
      out << line << "\n";
    }
  }
  return out.str();
}

long long RealSwapKb() {
  FILE* f = fopen("/proc/meminfo", "re");
  long long kb = 0;
  char line[256];
  while (f && fgets(line, sizeof(line), f)) sscanf(line, "SwapTotal: %lld kB", &kb);
  if (f) fclose(f);
  return kb;
}

// The swap total written to the copy exceeds the real one by the offset. 0 and 9000 KiB are not
// reported, while 9800 and 20000 KiB are, so the SWAP_TOTAL range ends between 9000 and 9800 KiB.
TEST_F(SelfTest, SizeRangeOnFixture) {
  const long long realSwap = RealSwapKb();
  struct Case {
    long long swapOffsetKb;
    bool reported;
  } cases[] = {{0, false}, {9000, false}, {9800, true}, {20000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapOffsetKb);
    FakeProc proc;
    proc.Write("meminfo", RealMeminfoWith(0, realSwap + c.swapOffsetKb));
    // vmstat is copied from the live file so that only meminfo differs from the real system.
    proc.Write("vmstat", TestDir::Read("/proc/vmstat"));
    // Clearing the table for each case keeps the earlier cases' items out of the check.
    CompareTableClear();
    ASSERT_EQ(OsSwapTest(), 1);
    EXPECT_EQ(Reported("SWAP_TOTAL"), c.reported) << Printed();
  }
}

TEST_F(SelfTest, MemTotalRangeOnFixture) {
  if (!HaveSar()) GTEST_SKIP() << "sysstat's sar is not installed";
  InstallRegistry();
  // MemTotal is raised by the offset: 4000 KiB stays within MEM_TOTAL's range and 20000 KiB falls
  // outside it.
  for (const auto& [offsetKb, reported] : {std::pair{4000LL, false}, std::pair{20000LL, true}}) {
    SCOPED_TRACE(offsetKb);
    FakeProc proc;
    proc.Write("meminfo", RealMeminfoWith(offsetKb, RealSwapKb()));
    proc.Write("vmstat", TestDir::Read("/proc/vmstat"));
    CompareTableClear();
    ASSERT_EQ(OsMemTest(), 1);
    EXPECT_EQ(Reported("MEM_TOTAL"), reported) << Printed();
  }
}

TEST_F(SelfTest, FrozenUptimeIsStrange) {
  FakeProc proc;
  // The file never changes, so each read gives the same 1000 seconds. The uptime test sees no
  // step, returns 0 and prints the strange-uptime result.
  proc.Write("uptime", "1000.00 8000.00\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(OsUptimeTest(), 0);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("Uptime Result [===Fail (strange uptime)===]\n"),
      std::string::npos);
}

}  // namespace
