// oscmdtest_proc.cpp
//
// The self-test of the process table against "ps".
#include <regex.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "cmdmask.h"
#include "oscmdtest.h"
#include "proclist.h"
#include "stdcmd.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

constexpr char kLog[] = "ostest.log";
constexpr char kPsProgram[] = "/bin/ps";
constexpr char kPsColumns[] = "pid,ppid,priority,nice,rsz,vsz,pcpu,pmem,start_time,cputime,args";
// Largest accepted gap between the library's and ps's CPU or memory percentage, in percentage
// points.
constexpr float kPctRange = 10.0f;
// Largest accepted resident-size gap in bytes (1 MiB); kVsizeRange allows 10 MiB for the virtual
// size.
constexpr int64_t kRssRange = 1048576;
constexpr int64_t kVsizeRange = 10485760;

// "[DD-]HH:MM:SS" as seconds; 0 when it has another form.
uint32_t CpuSeconds(const char* text) {
  unsigned d = 0, h = 0, m = 0, s = 0;
  // Example: "1-02:03:04" gives ((1 * 24 + 2) * 60 + 3) * 60 + 4 = 93784 seconds.
  if (sscanf(text, "%u-%u:%u:%u", &d, &h, &m, &s) == 4) return ((d * 24 + h) * 60 + m) * 60 + s;
  if (sscanf(text, "%u:%u:%u", &h, &m, &s) == 3) return (h * 60 + m) * 60 + s;
  return 0;
}

// One ps line as a process record; false for the header, an empty command or the ps run itself.
bool ParsePsLine(const std::string& raw, ProcItem* item) {
  const char* line = raw.c_str();
  while (*line == ' ' || *line == '\t') ++line;
  char pid[32] = "", ppid[32] = "", pri[8] = "", nice[8] = "", rss[32] = "", vsz[32] = "",
       pcpu[8] = "", pmem[8] = "", start[16] = "", cpu[16] = "", args[2048] = "";
  sscanf(line,
         "%31[^ ] %31[^ ] %7[^ ] %7[^ ] %31[^ ] %31[^ ] %7[^ ] %7[^ ] %15[^ ] %15[^ ] %2047[^\n]",
         pid, ppid, pri, nice, rss, vsz, pcpu, pmem, start, cpu, args);
  // The header line ends in COMMAND or CMD and is dropped here, as is any line whose args field is
  // empty.
  if (args[0] == '\0' || strcmp(args, "COMMAND") == 0 || strcmp(args, "CMD") == 0) return false;
  // The ps run started by this test is recognised by its program path together with its column
  // list, and is left out.
  if (strncmp(args, kPsProgram, sizeof(kPsProgram) - 1) == 0 && strstr(args, kPsColumns)) {
    return false;
  }
  *item = ProcItem{};
  item->pid = static_cast<uint32_t>(strtoul(pid, nullptr, 10));
  item->ppid = static_cast<uint32_t>(strtoul(ppid, nullptr, 10));
  item->priority = atoi(pri);
  item->nice = atoi(nice);
  // ps reports rsz and vsz in KiB; multiplying by 1024 gives bytes like the library's figures.
  item->rss = strtoll(rss, nullptr, 10) * 1024;
  item->vsize = strtoll(vsz, nullptr, 10) * 1024;
  item->pcpu = strtof(pcpu, nullptr);
  item->pmem = strtof(pmem, nullptr);
  item->cputime = CpuSeconds(cpu);
  // Another process's command line: its password never reaches a log line or the console.
  char masked[sizeof(item->full)];
  MaskCmdPassword(args, masked, sizeof(masked));
  velstrncpy(item->full, masked, sizeof(item->full));
  // name gets the same masked command line, cut to its own size, so NameMatches later uses ps's
  // whole argument text as the pattern.
  velstrncpy(item->name, masked, sizeof(item->name));
  return true;
}

// The command's name, as a case-insensitive basic expression, found in full; a plain
// substring counts too.
bool NameMatches(const char* name, const char* full) {
  // A plain substring is tried first, so a name with regex metacharacters can still match. A
  // pattern that fails to compile counts as no match.
  if (strstr(full, name)) return true;
  regex_t re;
  if (regcomp(&re, name, REG_ICASE | REG_NEWLINE | REG_NOSUB) != 0) return false;
  const bool found = regexec(&re, full, 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}

void LogLibrary(const ProcItem& p) {
  LogToFile(kLog, "[osget]\t%u %u %d %d %lld %lld %.1f %.1f %u %u %d %d %s %lld %d\n", p.pid,
            p.ppid, p.priority, p.nice, static_cast<long long>(p.rss),
            static_cast<long long>(p.vsize), static_cast<double>(p.pcpu),
            static_cast<double>(p.pmem), p.start_time, p.cputime, p.nproc, p.nthr, p.name,
            static_cast<long long>(p.io), p.fd);
}

void LogCommand(const ProcItem& p) {
  LogToFile(kLog, "[cmdget]\t%d %d %d %d %lld %lld %3.1f %3.1f %u %u %d %d %s\n",
            static_cast<int>(p.pid), static_cast<int>(p.ppid), p.priority, p.nice,
            static_cast<long long>(p.rss), static_cast<long long>(p.vsize),
            static_cast<double>(p.pcpu), static_cast<double>(p.pmem), p.start_time, p.cputime,
            p.nproc, p.nthr, p.name);
}

// The name, CPU and size checks of one process found by both; the verdict when one fails.
const char* CompareFigures(const ProcItem& lib, const ProcItem& cmd, const char* verdict) {
  // Each failing check overwrites the verdict, so the last failure is reported. Example: if name
  // and RSS both differ, the verdict is "mismatch mem size".
  const int pid = static_cast<int>(lib.pid);
  if (!NameMatches(cmd.name, lib.full)) {
    velfprintf(stderr, "Name DIFF: pid [%d] os [%s] ps [%s]\n", pid, lib.full, cmd.name);
    verdict = "mismatch name";
  }
  if (std::abs(lib.pcpu - cmd.pcpu) > kPctRange) {
    velfprintf(stderr, "PCPU DIFF: pid [%d] %s os [%3.2f] ps [%3.2f]\n", pid, lib.name,
               static_cast<double>(lib.pcpu), static_cast<double>(cmd.pcpu));
    verdict = "mismatch pcpu";
  }
  if (std::abs(lib.pmem - cmd.pmem) > kPctRange) {
    velfprintf(stderr, "PMEM DIFF: pid [%d] %s os [%3.2f] ps [%3.2f]\n", pid, lib.name,
               static_cast<double>(lib.pmem), static_cast<double>(cmd.pmem));
    verdict = "mismatch pmem";
  }
  if (std::llabs(lib.rss - cmd.rss) > kRssRange) {
    velfprintf(stderr, "RSS DIFF: pid [%d] %s os [%lld] ps [%lld]\n", pid, lib.name,
               static_cast<long long>(lib.rss), static_cast<long long>(cmd.rss));
    verdict = "mismatch mem size";
  }
  if (std::llabs(lib.vsize - cmd.vsize) > kVsizeRange) {
    velfprintf(stderr, "VSIZE DIFF: pid [%d] %s os [%lld] ps [%lld]\n", pid, lib.name,
               static_cast<long long>(lib.vsize), static_cast<long long>(cmd.vsize));
    verdict = "mismatch virtual size";
  }
  return verdict;
}

// The checks every process found by both gets, excluded or not.
const char* CompareCounts(const ProcItem& lib, const ProcItem& cmd, const char* verdict) {
  const int pid = static_cast<int>(lib.pid);
  // A ppid mismatch sets the verdict without printing a DIFF line.
  if (lib.ppid != cmd.ppid) verdict = "mismatch ppid";
  if (lib.nproc < 1) {
    velfprintf(stderr, "NPROC DIFF: pid [%d] %s nproc [%d]\n", pid, lib.name, lib.nproc);
    verdict = "no. of procs";
  }
  if (lib.nthr < 1) {
    velfprintf(stderr, "NTHR DIFF: pid [%d] %s nthr [%d]\n", pid, lib.name, lib.nthr);
    verdict = "no. of threads";
  }
  return verdict;
}

}  // namespace

int OsProcListTest(const char* exclude) {
  const time_t begin = time(nullptr);
  LogToFile(kLog, "OsProcListTest Start\n");
  ProcList lib;
  // The list is read here, before the ps run, and read again afterwards. Only the second read's
  // entries and count are compared.
  OsProcListGet(&lib, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::string> lines;
  if (RunStdCommand({kPsProgram, "-ea", "-o", kPsColumns}, &lines) != 1) {
    velfprintf(stderr, "failed to open pipe.\n");
    return 0;
  }
  ProcList cmd;
  int cmdCount = 0;
  for (const std::string& line : lines) {
    ProcItem item;
    if (!ParsePsLine(line, &item)) continue;
    // Keyed by pid: a repeated pid replaces the earlier entry but is still counted.
    cmd[item.pid] = item;
    ++cmdCount;
  }
  const int libCount = OsProcListGet(&lib, 0);

  const char* verdict = nullptr;
  const bool excluding = exclude && *exclude;
  for (const auto& [pid, p] : lib) {
    LogLibrary(p);
    // Checked for every library entry, whether or not ps listed it.
    if (p.full[0] == '\0') {
      verdict = "no full name";
    } else if (p.name[0] == '\0') {
      verdict = "no process name";
    }
    const auto found = cmd.find(pid);
    // Processes found by only one side are not compared one by one; only the count check further
    // down covers them.
    if (found == cmd.end()) continue;
    LogCommand(found->second);
    // Excluded names skip the name, CPU and size checks, but CompareCounts still runs on them.
    if (!(excluding && strstr(p.name, exclude)))
      verdict = CompareFigures(p, found->second, verdict);
    verdict = CompareCounts(p, found->second, verdict);
  }
  // The 6-second limit includes the one-second sleep and the ps run.
  if (time(nullptr) - begin >= 6) verdict = "time over";
  // Counts more than 5 apart fail the test, replacing any earlier verdict.
  if (std::abs(libCount - cmdCount) > 5) verdict = "different no. of procs";

  velfprintf(stderr, "[osget]   count: %d\n", libCount);
  velfprintf(stderr, "[cmdget]  count: %d\n", cmdCount);
  if (verdict) {
    velfprintf(stderr, "ProcList Result [===Fail (%s)===]\n", verdict);
  } else {
    velfprintf(stderr, "ProcList Result [OK]\n");
  }
  LogToFile(kLog, "OsProcListTest End [osget:%d] [cmdget:%d]\n", libCount, cmdCount);
  return verdict ? 0 : 1;
}
