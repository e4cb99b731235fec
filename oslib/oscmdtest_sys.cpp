// oscmdtest_sys.cpp
//
// The self-tests of the system figures: CPU, memory, swap, load, uptime, and the kernel release.
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comparetable.h"
#include "defaultcmd.h"
#include "oscmdparse.h"
#include "oscmdtest.h"
#include "oscpu.h"
#include "osload.h"
#include "osmem.h"
#include "regexp.h"
#include "stdcmd.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

// Log for the raw command output of the CPU, memory, swap and load tests; the cached-memory check
// and the release parse write to kPerfLog instead.
constexpr char kLog[] = "ostest.log";
constexpr char kPerfLog[] = "osperf.log";
// Range argument given with the byte-valued comparisons (memory, swap, paging rates), where the
// percentage items give 2.
constexpr int64_t kSizeRange = 10000000;
constexpr int64_t kFreeItemCode = 10301;

using Argv = std::vector<std::string>;

// Whole seconds since the epoch; used both to time each test and, in OsUptimeTest, to cap the
// whole run.
int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// Adds the item with the start second and the current second as its two values and 5 in the range
// slot, so the entry compares how long the test took.
void AddTime(const char* item, int64_t begin) { CompareTableAddLong(item, "", begin, Now(), 5); }

// Adds the item with two values that differ (1 and 0) and a range of 0, so the item can never show
// a match.
void AddNotFound(const char* item) { CompareTableAddLong(item, "", 1, 0, 0); }

// Writes each output line as its own log line behind the prefix, so a test's raw command output
// can be found by the test's name.
void LogLines(const char* file, const char* prefix, const CommandLines& lines) {
  for (const std::string& line : lines) LogToFile(file, "%s %s\n", prefix, line.c_str());
}

// Splits on runs of whitespace with no quoting, so "/usr/bin/free -b" gives two words and a path
// holding a space would be split apart.
Argv Split(const std::string& text) {
  std::istringstream in(text);
  Argv argv;
  for (std::string word; in >> word;) argv.push_back(word);
  return argv;
}

// The registry's free command with "-b"; empty when the registry has none.
Argv FreeCommand() {
  char line[1024] = "";
  // Only a return of 1 counts as found, and the buffer is split only then.
  if (defaultCommandPathGet(kFreeItemCode, line, sizeof(line), "", "-b") != 1) return {};
  return Split(line);
}

// ---- CPU ----

OsCpuInfo LibraryCpu(const OsCpuMap& cpus) {
  // Entry 0 is the all-CPU line, so when present it is taken as is; otherwise the per-CPU entries
  // are averaged field by field.
  const auto all = cpus.find(0);
  if (all != cpus.end()) return all->second;
  OsCpuInfo avg{};
  for (const auto& [index, c] : cpus) {
    avg.pct_user += c.pct_user;
    avg.pct_nice += c.pct_nice;
    avg.pct_system += c.pct_system;
    avg.pct_iowait += c.pct_iowait;
    avg.pct_idle += c.pct_idle;
    avg.pct_used += c.pct_used;
    avg.pct_irq += c.pct_irq;
    avg.pct_softirq += c.pct_softirq;
    avg.pct_steal += c.pct_steal;
    avg.runque += c.runque;
  }
  // An empty map divides by 1 and so yields zeros instead of NaN. Example: two CPUs with pct_user
  // 10 and 30 average to 20.
  const float n = cpus.empty() ? 1.0f : static_cast<float>(cpus.size());
  for (float* v : {&avg.pct_user, &avg.pct_nice, &avg.pct_system, &avg.pct_iowait, &avg.pct_idle,
                   &avg.pct_used, &avg.pct_irq, &avg.pct_softirq, &avg.pct_steal, &avg.runque}) {
    *v /= n;
  }
  return avg;
}

// Sums every share except pct_used, which is itself the non-idle part of the same total and would
// count it twice; over a full interval the result is near 100, which OsCpuTest checks.
float CpuSum(const OsCpuInfo& c) {
  return c.pct_user + c.pct_nice + c.pct_system + c.pct_iowait + c.pct_idle + c.pct_irq +
         c.pct_softirq + c.pct_steal;
}

// ---- memory ----

void PrintMemRound(const OsMemInfo& lib, const FreeMemFigures& cmd, const SarPagingFigures& sar) {
  // Prints the library figures above the command figures in matching columns; sar's paging rates
  // stand on the same row as free's memory figures.
  velfprintf(stderr, "[cmd]      total          used     free   pgin(B/s) pgout(B/s)\n");
  velfprintf(stderr, "[osget]      %lld  %lld(%.2f%%) %lld  %.2f  %.2f\n",
             static_cast<long long>(lib.total), static_cast<long long>(lib.used),
             static_cast<double>(lib.pmem), static_cast<long long>(lib.free),
             static_cast<double>(lib.pgin_rate), static_cast<double>(lib.pgout_rate));
  velfprintf(stderr, "[sar |free ] %lld  %lld(%.2f%%) %lld  %.2f  %.2f\n",
             static_cast<long long>(cmd.total), static_cast<long long>(cmd.used),
             static_cast<double>(cmd.pct), static_cast<long long>(cmd.free),
             static_cast<double>(sar.pgin), static_cast<double>(sar.pgout));
}

// Runs sar -B; false when neither sar starts.
bool RunSarPaging(SarPagingFigures* out) {
  CommandLines lines;
  // Tries the two sar paths in order; a negative result means neither started. "-B 1 1" takes one
  // paging sample over one second.
  if (RunFirstStdCommand({{"/usr/bin/sar", "-B", "1", "1"}, {"/usr/local/bin/sar", "-B", "1", "1"}},
                         &lines) < 0) {
    velfprintf(stderr, "Commnad sar not found.\n");
    return false;
  }
  LogLines(kLog, "OsMemTest", lines);
  *out = ParseSarPaging(lines);
  // The parsed rates are multiplied by the page size in bytes before comparison, e.g. 2.5 with
  // 4096-byte pages gives 10240.
  const float page = static_cast<float>(sysconf(_SC_PAGESIZE));
  out->pgin *= page;
  out->pgout *= page;
  return true;
}

// Runs free; false (after the log line and a 1-second pause) when it does not start.
bool RunFree(const Argv& argv, const char* log, const char* what, CommandLines* lines) {
  // Only a return of 1 counts as started; callers end the test on false without adding a table
  // item.
  if (RunStdCommand(argv, lines) == 1) return true;
  LogToFile(log, "%s %s open failed.\n", what, StdCommandText(argv).c_str());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return false;
}

void PrintKernel(const OsKernelVersion& k) {
  const int* n = k.num;
  // Patterns 3 and 4 have only three dotted numbers, so num[3] is left out of their output, and
  // pattern 4 also has no sixth number; pattern 0 (no match) takes the default branch.
  switch (k.pattern) {
    case 1:
      velfprintf(stderr, "P1 [%s] %d.%d.%d.%d-%d-%d\n", k.release, n[0], n[1], n[2], n[3], n[4],
                 n[5]);
      break;
    case 2:
      velfprintf(stderr, "P2 [%s] %d.%d.%d.%d-%d\n", k.release, n[0], n[1], n[2], n[3], n[4]);
      break;
    case 3:
      velfprintf(stderr, "P3 [%s] %d.%d.%d-%d.%d\n", k.release, n[0], n[1], n[2], n[4], n[5]);
      break;
    case 4:
      velfprintf(stderr, "P4 [%s] %d.%d.%d-%d\n", k.release, n[0], n[1], n[2], n[4]);
      break;
    default:
      velfprintf(stderr, "Unknwon Pattern [%d]\n", k.pattern);
  }
}

// ---- kernel release ----

struct ReleasePattern {
  // Regular expression anchored at the start of the release string.
  const char* expr;
  int slots[6];  // release number filled by each group, -1 past the last
};

// Tried in this order and the first match wins: pattern 2 matches every string pattern 1 does and
// pattern 4 every string pattern 3 does, so the longer forms come first. The position plus 1
// becomes the pattern number.
constexpr ReleasePattern kReleasePatterns[] = {
    {"^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)-([0-9]+)\\.([0-9]+)", {0, 1, 2, 3, 4, 5}},
    {"^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)-([0-9]+)", {0, 1, 2, 3, 4, -1}},
    {"^([0-9]+)\\.([0-9]+)\\.([0-9]+)-([0-9]+)\\.([0-9]+)", {0, 1, 2, 4, 5, -1}},
    {"^([0-9]+)\\.([0-9]+)\\.([0-9]+)-([0-9]+)", {0, 1, 2, 4, -1, -1}},
};

}  // namespace

// Compares the library's CPU figures with sar's over about the same interval; returns 0 only when
// sar cannot be started, otherwise 1, with the verdicts left in the compare table.
int OsCpuTest() {
  const int64_t begin = Now();
  OsCpuMap cpus;
  // This first sample only seeds the map: new indexes enter with zero percentages, so the second
  // call after sar's two seconds yields percentages over roughly the interval sar measured.
  OsCpuGet(&cpus, 0, 0, 0);
  CommandLines lines;
  // "-u -q 1 2" takes two one-second samples of CPU use and run queue.
  if (RunFirstStdCommand(
          {{"/usr/bin/sar", "-u", "-q", "1", "2"}, {"/usr/local/bin/sar", "-u", "-q", "1", "2"}},
          &lines) < 0) {
    velfprintf(stderr, "Command sar not found.\n");
    AddNotFound("CPU_CMDNOTFOUND");
    return 0;
  }
  LogToFile(kLog, "OsCpuTest Begin\n");
  LogLines(kLog, "OsCpuTest", lines);
  const SarCpuFigures sar = ParseSarCpu(lines);
  const int found = OsCpuGet(&cpus, 0, 0, 0);
  const OsCpuInfo lib = LibraryCpu(cpus);
  // Taken after both library calls and the sar run, so the time item covers all of them.
  AddTime("CPU_TIMEOVER", begin);
  velfprintf(stderr, "[cmd]   %%user %%nice %%system %%iowait %%idle %%pct runque\n");
  auto row = [](const char* who, float u, float n, float s, float w, float i, float p, float r) {
    velfprintf(stderr, "%s %.2f  %.2f   %.2f    %.2f    %.2f  %.2f  %.2f\n", who,
               static_cast<double>(u), static_cast<double>(n), static_cast<double>(s),
               static_cast<double>(w), static_cast<double>(i), static_cast<double>(p),
               static_cast<double>(r));
  };
  row("[osget]", lib.pct_user, lib.pct_nice, lib.pct_system, lib.pct_iowait, lib.pct_idle,
      lib.pct_used, lib.runque);
  row("[sar]  ", sar.user, sar.nice, sar.system, sar.iowait, sar.idle, sar.used, sar.runque);
  CompareTableAddFloat("CPU_USER", "", 2, sar.user, lib.pct_user);
  CompareTableAddFloat("CPU_NICE", "", 2, sar.nice, lib.pct_nice);
  CompareTableAddFloat("CPU_SYS", "", 2, sar.system, lib.pct_system);
  CompareTableAddFloat("CPU_IOWAIT", "", 2, sar.iowait, lib.pct_iowait);
  CompareTableAddFloat("CPU_IDLE", "", 2, sar.idle, lib.pct_idle);
  CompareTableAddFloat("CPU_USED", "", 2, sar.used, lib.pct_used);
  // Run queues are compared as whole numbers with range 1, so 2.7 against 1.2 becomes 2 against 1.
  CompareTableAddInt("LOAD_RUNQUE", "", static_cast<int>(sar.runque), static_cast<int>(lib.runque),
                     1);
  const float total = CpuSum(lib);
  // Checks that the library's shares add up to 100 within 1.
  CompareTableAddFloat("CPU_TOTAL", "", 1, 100.0f, total);
  // An empty map after the second sample means the library saw no CPU at all; the test still
  // returns 1.
  if (cpus.empty()) AddNotFound("CPU_NOCPU");
  velfprintf(stderr, "CPU getnum [%d] total [%.2f]\n", found, static_cast<double>(total));
  return 1;
}

// Compares free and sar -B figures with OsMemGet; returns 0 when sar, the registry's free command
// or its run fails, otherwise 1.
int OsMemTest() {
  const int64_t begin = Now();
  LogToFile(kLog, "OsMemTest Begin\n");
  // Starts zeroed so release numbers that the matched pattern does not fill print as 0.
  OsKernelVersion kernel{};
  OsKernelVersionGet(&kernel);
  PrintKernel(kernel);
  LogToFile(kLog, "OsMemTest Begin\n");
  SarPagingFigures sar{};
  // Paging rates are taken first so that they are the ones printed beside free's figures in the
  // first round.
  if (!RunSarPaging(&sar)) {
    AddNotFound("MEM_CMDNOTFOUND");
    return 0;
  }
  const Argv free = FreeCommand();
  if (free.empty()) {
    LogToFile(kLog, "MEM Command not found\n");
    return 0;
  }
  CommandLines lines;
  if (!RunFree(free, kLog, "OsMemTest", &lines)) return 0;
  // Parsed first with true; when the output has the newer layout, a second round below parses
  // fresh output with false and its figures replace these.
  FreeMemFigures cmd = ParseFreeMem(lines, true);
  if (cmd.newLayout) {
    LogToFile(kLog, "OsMemTest Available On\n");
    velfprintf(stderr, "OsMemTest MEMAvailable [ON]\n");
  }
  // lib starts zeroed, so this first OsMemGet has no previous sample and leaves the paging rates
  // at 0; a later call on the same record measures them against this one.
  OsMemInfo lib{};
  OsMemGet(&lib);
  PrintMemRound(lib, cmd, sar);
  // Second round: sar, free and OsMemGet run again, and the comparisons below use whichever round
  // ran last.
  if (cmd.newLayout) {
    velfprintf(stderr, "OsMemTest MEMAvailable [OFF]\n");
    if (!RunSarPaging(&sar)) {
      AddNotFound("MEM_CMDNOTFOUND");
      return 0;
    }
    if (!RunFree(free, kLog, "OsMemTest", &lines)) return 0;
    cmd = ParseFreeMem(lines, false);
    OsMemGet(&lib);
    PrintMemRound(lib, cmd, sar);
  }
  AddTime("MEM_TIMEOVER", begin);
  CompareTableAddFloat("MEM_PCT", "", 2, cmd.pct, lib.pmem);
  CompareTableAddLong("MEM_USED", "", cmd.used, lib.used, kSizeRange);
  // kSizeRange is narrowed to int for the paging items; 10000000 fits in int.
  CompareTableAddFloat("MEM_PGIN", "", static_cast<int>(kSizeRange), sar.pgin, lib.pgin_rate);
  CompareTableAddFloat("MEM_PGOUT", "", static_cast<int>(kSizeRange), sar.pgout, lib.pgout_rate);
  CompareTableAddLong("MEM_TOTAL", "", cmd.total, lib.total, kSizeRange);
  return 1;
}

// Compares the swap line of free -b with OsSwapGet; only the fixed /usr/bin/free path is tried,
// and a failed start returns 0.
int OsSwapTest() {
  const int64_t begin = Now();
  LogToFile(kLog, "OsSwapTest Begin\n");
  CommandLines lines;
  if (RunStdCommand({"/usr/bin/free", "-b"}, &lines) != 1) {
    velfprintf(stderr, "Command not found\n");
    AddNotFound("SWAP_CMDNOTFOUND");
    return 0;
  }
  LogLines(kLog, "OsSwapTest", lines);
  const FreeSwapFigures cmd = ParseFreeSwap(lines);
  OsSwapInfo lib{};
  OsSwapGet(&lib);
  velfprintf(stderr, "[cmd]                   total       used            free\n");
  velfprintf(stderr, "[osget]            %lld  %lld(%.2f%%)  %lld\n",
             static_cast<long long>(lib.total), static_cast<long long>(lib.used),
             static_cast<double>(lib.pswap), static_cast<long long>(lib.free));
  velfprintf(stderr, "[free -b]          %lld  %lld(%.2f%%)  %lld\n",
             static_cast<long long>(cmd.total), static_cast<long long>(cmd.used),
             static_cast<double>(cmd.pct), static_cast<long long>(cmd.free));
  AddTime("SWAP_TIMEOVER", begin);
  CompareTableAddFloat("SWAP_PCT", "", 2, cmd.pct, lib.pswap);
  CompareTableAddLong("SWAP_USED", "", cmd.used, lib.used, kSizeRange);
  CompareTableAddLong("SWAP_TOTAL", "", cmd.total, lib.total, kSizeRange);
  return 1;
}

// Compares uptime's load averages and user count and the ps line count with OsLoadGet; returns 1
// even when uptime cannot be started.
int OsLoadTest() {
  const int64_t begin = Now();
  LogToFile(kLog, "OsLoadTest Begin\n");
  CommandLines lines;
  UptimeLoadFigures cmd{};
  // When neither uptime starts, cmd stays zeroed and the test goes on, so the load and user items
  // compare the library against zeros.
  if (RunFirstStdCommand({{"/bin/uptime"}, {"/usr/bin/uptime"}}, &lines) < 0) {
    velfprintf(stderr, "Command not found\n");
    AddNotFound("LOAD_CMDNOTFOUND");
  } else if (!lines.empty()) {
    LogToFile(kLog, "OsLoadTest: %s\n", lines[0].c_str());
    cmd = ParseUptimeLoad(lines[0]);
  }
  // The process count with its header line, as "ps -elf | wc -l" gives it.
  int procs = 0;
  // lines is reused, so a successful ps run replaces uptime's output; a failed run leaves procs at
  // 0.
  if (RunStdCommand({"/bin/ps", "-elf"}, &lines) == 1) procs = static_cast<int>(lines.size());
  OsLoadInfo lib{};
  OsLoadGet(&lib);
  velfprintf(stderr, "%-8s %-8s %-8s %-8s %-5s %-5s\n", "[cmd]", "load_1m", "load_5m", "load_15m",
             "users", "procs");
  velfprintf(stderr, "%-8s %-8.3f %-8.3f %-8.3f %-5d %-5d\n", "[osget]",
             static_cast<double>(lib.load1), static_cast<double>(lib.load5),
             static_cast<double>(lib.load15), lib.nusers, lib.nproc);
  velfprintf(stderr, "%-8s %-8.3f %-8.3f %-8.3f %-5d %-5d\n", "[uptime]",
             static_cast<double>(cmd.load1), static_cast<double>(cmd.load5),
             static_cast<double>(cmd.load15), static_cast<int>(cmd.users), procs);
  AddTime("LOAD_TIMEOVER", begin);
  CompareTableAddFloat("LOAD_LOAD1M", "", 2, cmd.load1, lib.load1);
  CompareTableAddFloat("LOAD_LOAD5M", "", 2, cmd.load5, lib.load5);
  CompareTableAddFloat("LOAD_LOAD15M", "", 2, cmd.load15, lib.load15);
  CompareTableAddInt("LOAD_USER", "", static_cast<int>(cmd.users), lib.nusers, 0);
  // Users are compared with range 0 and processes with range 10, as the process count can change
  // between the ps run and the library's directory scan.
  CompareTableAddInt("LOAD_PROC", "", procs, lib.nproc, 10);
  return 1;
}

// Checks that OsUptimeGet advances across a one-second sleep; the uptime command's figure is only
// printed, and no table item is added.
int OsUptimeTest() {
  const int64_t begin = Now();
  const int up1 = OsUptimeGet();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int up2 = OsUptimeGet();
  CommandLines lines;
  int cmdUptime = 0;
  if (RunStdCommand({"/usr/bin/uptime"}, &lines) == 1 && !lines.empty()) {
    cmdUptime = ParseUptimeSeconds(lines[0]);
  }
  velfprintf(stderr, "[osget]  up1 [%d] up2 [%d]\n", up1, up2);
  velfprintf(stderr, "[uptime] uptime [%d]\n", cmdUptime);
  const char* verdict = nullptr;
  const int step = up2 - up1;
  // A step of 1 to 5 whole seconds passes, e.g. reads of 100.9 and 101.9 truncate to 100 and 101;
  // two failed reads of -1 give step 0 and fail.
  if (step < 1 || step > 5) {
    verdict = "strange uptime";
  } else if (Now() - begin >= 6) {
    verdict = "time over";
  }
  if (verdict) {
    velfprintf(stderr, "Uptime Result [===Fail (%s)===]\n", verdict);
    return 0;
  }
  velfprintf(stderr, "Uptime Result [OK]\n");
  return 1;
}

// Finds which combination of the library's counters comes closest to free's buffers plus cache: 0
// for buffers plus cached as they are, 1 for that less Shmem, 2 for that plus Slab. Also returns 0
// when free is missing or fails.
int OsMemCachedCheck() {
  LogToFile(kPerfLog, "OsMemCachedCheck Begin\n");
  const Argv free = FreeCommand();
  if (free.empty()) {
    LogToFile(kPerfLog, "MEM Command not found.\n");
    return 0;
  }
  CommandLines lines;
  if (!RunFree(free, kPerfLog, "OsMemTest", &lines)) return 0;
  LogLines(kPerfLog, "OsMemCachedCheck", lines);
  const FreeMemFigures cmd = ParseFreeMemCached(lines);
  if (cmd.newLayout) LogToFile(kPerfLog, "OsMemCachedCheck Available On\n");
  OsMemInfo lib{};
  OsMemGet(&lib);
  LogToFile(kPerfLog, "CMD:Total[%lld] Used[%lld] Free[%lld] Buff[%lld] Cache[%lld] Avail[%lld]\n",
            static_cast<long long>(cmd.total), static_cast<long long>(cmd.used),
            static_cast<long long>(cmd.free), static_cast<long long>(cmd.buffers),
            static_cast<long long>(cmd.cached), static_cast<long long>(cmd.available));
  LogToFile(kPerfLog,
            "OS :Total[%lld] Used[%lld] Free[%lld] Buff[%lld] Cache[%lld] Avail[%lld] Slab[%lld]\n",
            static_cast<long long>(lib.total), static_cast<long long>(lib.used),
            static_cast<long long>(lib.free), static_cast<long long>(lib.buffers),
            static_cast<long long>(lib.cached), static_cast<long long>(lib.available),
            static_cast<long long>(lib.slab));
  // Example: free's sum 1000, library buffers plus cached 1100, shared 100, slab 50 give b 100, s
  // 0, t 150, so 1 is returned.
  const int64_t c = cmd.buffers + cmd.cached;
  const int64_t l = lib.buffers + lib.cached;
  const int64_t b = std::llabs(c - l);
  const int64_t s = std::llabs(c - (l - lib.shared));
  const int64_t t = std::llabs(c - (l + lib.slab));
  LogToFile(kPerfLog, "DIFF: BuffCache[%lld] CacheShmem[%lld] CacheSlab[%lld]\n",
            static_cast<long long>(b), static_cast<long long>(s), static_cast<long long>(t));
  // Ties go to the plain sum: b wins when neither other difference is smaller, while s and t win
  // only when strictly below each other.
  if (b <= s && b <= t) {
    LogToFile(kPerfLog, "Only Cached\n");
    return 0;
  }
  if (s <= b && s < t) {
    LogToFile(kPerfLog, "Cached=Cache-Shmem\n");
    return 1;
  }
  if (t <= b && t < s) {
    LogToFile(kPerfLog, "Cached=Cache+Slab\n");
    return 2;
  }
  // Reached when s and t are equal and both below b.
  return 0;
}

// Copies the release into rec and fills rec->num from the first matching pattern; with no match
// pattern stays 0 and num keeps its prior values.
void OsKernelVersionParse(const char* release, OsKernelVersion* rec) {
  velstrncpy(rec->release, release, sizeof(rec->release));
  rec->pattern = 0;
  int p = 1;
  for (const ReleasePattern& pattern : kReleasePatterns) {
    CRegExp re;
    regmatch_t groups[8];
    // Matching runs on rec->release, the copy, so the group offsets index that buffer; group 0 is
    // the whole match and is skipped by starting at 1.
    if (re.Compile(pattern.expr, 1) == 1 && re.MatchGroups(rec->release, groups, 8) == 1) {
      rec->pattern = p;
      // Stops at the first group with a negative start, taken as the end of the matched groups.
      for (int g = 1; g < 8 && groups[g].rm_so >= 0; ++g) {
        const std::string value(rec->release + groups[g].rm_so,
                                static_cast<size_t>(groups[g].rm_eo - groups[g].rm_so));
        // Groups past the sixth, or past a pattern's last slot, are only logged.
        const int slot = g <= 6 ? pattern.slots[g - 1] : -1;
        if (slot < 0) {
          LogToFile(kPerfLog, "P%d unknown Row(%d) Value(%s)\n", p, g, value.c_str());
        } else {
          rec->num[slot] = atoi(value.c_str());
        }
      }
      break;
    }
    ++p;
  }
  if (rec->pattern == 0) LogToFile(kPerfLog, "all pattern not match.\n");
  const int* n = rec->num;
  // Logs all six numbers whatever the pattern, so slots a pattern leaves unfilled show their prior
  // values.
  LogToFile(kPerfLog, "%d.%d.%d.%d-%d.%d\n", n[0], n[1], n[2], n[3], n[4], n[5]);
}

// Parses the running kernel's release from uname; on failure rec is untouched and false is
// returned.
bool OsKernelVersionGet(OsKernelVersion* rec) {
  struct utsname name {};
  if (uname(&name) != 0) {
    LogToFile(kPerfLog, "cannot get system name");
    return false;
  }
  OsKernelVersionParse(name.release, rec);
  return true;
}
