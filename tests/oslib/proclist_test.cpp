// Tests of the process table and of stopping a process by name.
#include "proclist.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "oslib/childproc.h"
#include "oslib/logcapture.h"
#include "oslib/procfixture.h"
#include "testutil/bounded.h"

namespace {

// A minimal stat line for a fixture process: user time utime, every other figure 1.
std::string StatLine(int pid, const std::string& name, int ppid, long long utime = 1) {
  std::string line = std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid);
  for (int f = 5; f <= 52; ++f) line += " " + std::to_string(f == 14 ? utime : 1);
  return line + "\n";
}

// The memory and uptime files every sample reads.
void WriteSystemFiles(const FakeProc& proc) {
  proc.Write("meminfo", "MemTotal: 1000 kB\n");
  proc.Write("uptime", "100 1\n");
}

void WriteProcess(const FakeProc& proc, int pid, const std::string& name, int ppid,
                  const std::string& cmdline) {
  const std::string dir = std::to_string(pid) + "/";
  proc.Write(dir + "stat", StatLine(pid, name, ppid));
  proc.Write(dir + "cmdline", cmdline);
}

TEST(OsProcListGetFixture, TableLifecycleAndParentNames) {
  FakeProc proc;
  WriteSystemFiles(proc);
  WriteProcess(proc, 100, "init", 0, std::string("/sbin/init\0", 11));
  WriteProcess(proc, 200, "child", 100, std::string("child\0-v\0", 9));
  WriteProcess(proc, 300, "kthread", 2, "");
  proc.Write("400/status", "");  // vanished before its stat file could be read
  proc.Write("self/stat", "x");

  ProcList list;
  EXPECT_EQ(OsProcListGet(&list, 1), 3);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(list.at(200).pname, "/sbin/init");
  EXPECT_STREQ(list.at(200).full, "child -v");
  EXPECT_STREQ(list.at(100).pname, "");  // parent 0 is not looked up
  EXPECT_STREQ(list.at(300).full, "kthread");
  EXPECT_STREQ(list.at(300).pname, "");  // parent 2 is not in the table

  // The child ends; the table drops it on the next pass, in the same second or not.
  std::filesystem::remove_all(proc / "200");
  list.at(100).ticks = 7;  // an entry is updated in place, from its previous sample
  EXPECT_EQ(OsProcListGet(&list, 1), 2);
  EXPECT_EQ(list.count(200), 0u);
  EXPECT_EQ(list.count(100), 1u);
  EXPECT_EQ(list.at(100).ticks, 2u);
}

TEST(OsProcListGetFixture, MissingProcDirectoryGivesAnEmptyPass) {
  FakeProc proc;
  SetProcRoot((proc / "missing").c_str());
  ProcList list;
  ProcItem stale{};
  list.emplace(5, stale);
  EXPECT_EQ(OsProcListGet(&list, 1), 0);
  EXPECT_TRUE(list.empty());
}

TEST(OsProcListGetKernel, ChildJoinsAndLeavesTheTable) {
  LogCapture log;
  ProcList list;
  ChildProc child({"-p", "my s3cret pass"});
  ASSERT_EQ(child.Send("fds 0"), "ok");
  const int before = CountProcDirs();
  const int count = OsProcListGet(&list, 1);
  const int after = CountProcDirs();
  EXPECT_GE(count, std::min(before, after) - 50);
  EXPECT_LE(count, std::max(before, after) + 50);
  EXPECT_EQ(static_cast<size_t>(count), list.size());

  ASSERT_EQ(list.count(child.pid()), 1u);
  ASSERT_EQ(list.count(getpid()), 1u);
  const ProcItem& c = list.at(child.pid());
  EXPECT_EQ(std::string(c.full), std::string(VELMAR_PROC_CHILD) + " -p ****");
  EXPECT_STREQ(c.pname, list.at(getpid()).name);
  for (const auto& [pid, item] : list) {
    EXPECT_EQ(static_cast<int64_t>(item.pid), pid);
    EXPECT_NE(item.full[0], '\0') << pid;
  }

  ASSERT_TRUE(child.BecomeZombie(0));
  OsProcListGet(&list, 1);
  ASSERT_EQ(list.count(child.pid()), 1u);  // a zombie is still a process
  EXPECT_EQ(list.at(child.pid()).state, 4);
  child.Reap();
  OsProcListGet(&list, 1);
  EXPECT_EQ(list.count(child.pid()), 0u);

  const std::string osproc = log.File("osproc.log");
  const std::string pid = std::to_string(child.pid());
  const std::string masked = std::string(VELMAR_PROC_CHILD) + " -p ****] user [";
  EXPECT_NE(osproc.find("OsProcListGet Begin\n"), std::string::npos);
  EXPECT_NE(osproc.find("] pid [" + pid + "] full [" + masked), std::string::npos) << osproc;
  EXPECT_NE(osproc.find("OsProcListGet Del: now ["), std::string::npos);
  EXPECT_NE(osproc.find("OsProcListGet End Count " + std::to_string(count) + "\n"),
            std::string::npos);
  EXPECT_EQ(log.All().find("s3cret"), std::string::npos) << "a password reached the log";
}

// Keeps the processes whose command line holds the needle.
ProcKeep Holding(const std::string& needle) {
  return [needle](const char* full) { return std::strstr(full, needle.c_str()) != nullptr; };
}

// The matching pass keeps exactly the entries of a full pass whose full holds the needle,
// with the same figures; parent names come only from kept parents.
TEST(OsProcListGetMatchingFixture, KeepsTheSameEntriesAsAFullPass) {
  LogCapture log;
  FakeProc proc;
  WriteSystemFiles(proc);
  WriteProcess(proc, 50, "init", 0, std::string("/sbin/init\0", 11));
  WriteProcess(proc, 100, "dbsrv", 50, std::string("dbsrv\0-d\0", 9));
  WriteProcess(proc, 110, "helper", 100, std::string("dbsrv-helper\0", 13));
  WriteProcess(proc, 200, "other", 50, std::string("other\0dbs\0", 10));
  WriteProcess(proc, 300, "dbsrv", 2, "");    // no command line: the name decides
  WriteProcess(proc, 310, "kworker", 2, "");  // the same, not kept
  WriteProcess(proc, 320, "", 2, "");         // no name either: "<noname>"
  proc.Write("400/status", "");               // vanished before its files could be read

  // Each pass takes the boot time from the real clock and the fixture's up time, so a second
  // that passes between the two moves start_time by as much as the clock moved.
  const time_t bootBefore = ProcBootTime();
  ProcList all;
  OsProcListGet(&all, 1);
  ProcList kept;
  EXPECT_EQ(OsProcListGetMatching(&kept, Holding("dbsrv")), 3);
  const time_t clockMoved = ProcBootTime() - bootBefore;
  ASSERT_EQ(kept.size(), 3u);
  for (const auto& [pid, item] : all) {
    SCOPED_TRACE(pid);
    const bool wanted = std::strstr(item.full, "dbsrv") != nullptr;
    ASSERT_EQ(kept.count(pid), wanted ? 1u : 0u);
    if (!wanted) continue;
    const ProcItem& k = kept.at(pid);
    EXPECT_STREQ(k.full, item.full);
    EXPECT_STREQ(k.name, item.name);
    EXPECT_EQ(k.ticks, item.ticks);
    EXPECT_EQ(k.rss, item.rss);
    EXPECT_EQ(k.pmem, item.pmem);
    EXPECT_EQ(k.ppid, item.ppid);
    EXPECT_LE(std::abs(static_cast<int64_t>(k.start_time) - item.start_time), clockMoved);
  }
  EXPECT_STREQ(kept.at(300).full, "dbsrv");
  EXPECT_STREQ(kept.at(110).pname, "dbsrv -d");  // the parent is kept
  EXPECT_STREQ(kept.at(100).pname, "");          // the parent is not
  EXPECT_EQ(OsProcListGetMatching(&kept, Holding("<noname>")), 1);
  EXPECT_STREQ(kept.at(320).full, "<noname>");
  EXPECT_NE(log.File("osproc.log").find("OsProcListGet: Item Fail(400)\n"), std::string::npos);
}

// Between passes: a kept entry is sampled in place, one whose command line no longer
// matches or that ended leaves, one that now matches joins; a kept process whose command
// line became unreadable (a zombie) keeps its text and stays, as in a full pass.
TEST(OsProcListGetMatchingFixture, SecondPassUpdatesInPlaceAndSweeps) {
  FakeProc proc;
  WriteSystemFiles(proc);
  WriteProcess(proc, 100, "dbsrv", 1, std::string("dbsrv\0", 6));
  WriteProcess(proc, 110, "dbsrv", 1, std::string("dbsrv\0", 6));
  WriteProcess(proc, 120, "dbsrv", 1, std::string("dbsrv\0", 6));
  WriteProcess(proc, 200, "other", 1, std::string("other\0", 6));
  ProcList kept;
  ASSERT_EQ(OsProcListGetMatching(&kept, Holding("dbsrv")), 3);
  const ProcItem* first = &kept.at(100);
  // The next sample counts from here, 1000 seconds earlier, and finds 100000 ticks more: 100 %
  // whatever time the test itself takes between the two passes.
  kept.at(100).tv.tv_sec -= 1000;

  proc.Write("100/cmdline", "");  // a zombie's command line reads empty
  proc.Write("100/stat", StatLine(100, "dbsrv", 1, 100001));
  WriteProcess(proc, 110, "dbsrv", 1, std::string("renamed\0", 8));
  std::filesystem::remove_all(proc / "120");
  WriteProcess(proc, 200, "other", 1, std::string("dbsrv\0", 6));
  EXPECT_EQ(OsProcListGetMatching(&kept, Holding("dbsrv")), 2);
  ASSERT_EQ(kept.size(), 2u);
  ASSERT_EQ(kept.count(100), 1u);
  EXPECT_EQ(&kept.at(100), first);
  EXPECT_STREQ(kept.at(100).full, "dbsrv");
  EXPECT_NEAR(kept.at(100).pcpu, 100.0f, 2.0f);
  EXPECT_EQ(kept.count(200), 1u);
}

// kthreadd (pid 2, its stat flags marking a kernel thread) and its children without a command
// line are passed over even when their name matches; a process without a command line
// elsewhere (a zombie) and a child of kthreadd running a command line (a helper the kernel
// started) are judged as before. When pid 2 is an ordinary process (a namespace of its own),
// its children are judged by name.
TEST(OsProcListGetMatchingFixture, PassesOverKernelThreads) {
  constexpr unsigned long kKthreadFlags = 0x00208040;  // PF_KTHREAD among others
  const struct {
    unsigned long pid2Flags;
    std::set<int64_t> kept;
  } kCases[] = {{kKthreadFlags, {500, 600}}, {0x00400100, {2, 300, 500, 600}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pid2Flags);
    FakeProc proc;
    WriteSystemFiles(proc);
    std::string stat2 = "2 (dbsrv-kthreadd) S 0 0 0 0 -1 " + std::to_string(c.pid2Flags);
    for (int f = 10; f <= 52; ++f) stat2 += " 1";
    proc.Write("2/stat", stat2 + "\n");
    proc.Write("2/cmdline", "");
    proc.Write("2/task/2/children", "300 310 600 ");
    WriteProcess(proc, 300, "dbsrv/0", 2, "");
    WriteProcess(proc, 310, "kworker/1:0", 2, "");
    WriteProcess(proc, 500, "dbsrv", 1, "");
    WriteProcess(proc, 600, "helper", 2, std::string("dbsrv-helper\0", 13));
    ProcList kept;
    EXPECT_EQ(OsProcListGetMatching(&kept, Holding("dbsrv")), static_cast<int>(c.kept.size()));
    std::set<int64_t> pids;
    for (const auto& entry : kept) pids.insert(entry.first);
    EXPECT_EQ(pids, c.kept);
  }
}

// On the real process file system no kernel thread's name reaches the caller's test, while the
// command lines of ordinary processes (this one among them) still do.
TEST(OsProcListGetMatchingKernel, KernelThreadsAreNotJudged) {
  std::set<std::string> judged;
  ProcList kept;
  OsProcListGetMatching(&kept, [&judged](const char* full) {
    judged.insert(full);
    return false;
  });
  const std::string self = CommandOutput("tr '\\0' ' ' < /proc/" + std::to_string(getpid()) +
                                         "/cmdline | sed 's/ *$//'");
  EXPECT_EQ(judged.count(self), 1u) << self;
  char kthreadd[64] = "";
  if (FILE* f = std::fopen("/proc/2/stat", "re")) {
    unsigned long flags = 0;
    if (std::fscanf(f, "2 (%63[^)]) %*c %*d %*d %*d %*d %*d %lu", kthreadd, &flags) != 2 ||
        (flags & 0x00200000) == 0) {
      kthreadd[0] = '\0';
    }
    std::fclose(f);
  }
  if (kthreadd[0] == '\0') GTEST_SKIP() << "pid 2 is not a kernel thread here";
  EXPECT_EQ(judged.count(kthreadd), 0u);
  EXPECT_EQ(std::count_if(judged.begin(), judged.end(),
                          [](const std::string& t) { return t.starts_with("kworker/"); }),
            0);
}

// A real child whose command line holds the needle is kept with its kernel figures; one
// without it is not; a second pass samples the entry in place; an ended child leaves.
TEST(OsProcListGetMatchingKernel, KeepsOnlyTheMatchingChild) {
  const std::string needle = "velmar-needle-" + std::to_string(getpid());
  ChildProc wanted({needle, "-x"});
  ChildProc other({"velmar-other"});
  ASSERT_EQ(wanted.Send("mem 8"), "ok");
  ASSERT_EQ(other.Send("fds 0"), "ok");
  ProcList kept;
  ASSERT_EQ(OsProcListGetMatching(&kept, Holding(needle)), 1);
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(kept.count(wanted.pid()), 1u);
  const ProcItem& c = kept.at(wanted.pid());
  EXPECT_EQ(std::string(c.full), std::string(VELMAR_PROC_CHILD) + " " + needle + " -x");
  EXPECT_EQ(c.ppid, static_cast<uint32_t>(getpid()));
  long size = 0, resident = 0;
  std::sscanf(CommandOutput("cat /proc/" + std::to_string(wanted.pid()) + "/statm").c_str(),
              "%ld %ld", &size, &resident);
  // The two files may differ by the pages counted per thread and not yet summed.
  EXPECT_NEAR(static_cast<double>(c.rss), static_cast<double>(resident) * getpagesize(), 1 << 20);
  EXPECT_GE(c.rss, 8ll << 20);

  const ProcItem* first = &c;
  const struct timeval before = c.tv;
  ASSERT_EQ(wanted.Send("busy 1"), "ok");
  // Wait for a few ticks of CPU rather than guess with a sleep.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (ProcItem probe{}; ItemGet(&probe, wanted.pid()) && probe.ticks < c.ticks + 5 &&
                         std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(wanted.Send("idle"), "ok");
  ASSERT_EQ(OsProcListGetMatching(&kept, Holding(needle)), 1);
  EXPECT_EQ(&kept.at(wanted.pid()), first);
  EXPECT_TRUE(kept.at(wanted.pid()).tv.tv_sec > before.tv_sec ||
              kept.at(wanted.pid()).tv.tv_usec > before.tv_usec);
  EXPECT_GT(kept.at(wanted.pid()).pcpu, 0.0f);  // a rate over the interval, not from the epoch

  ASSERT_TRUE(wanted.BecomeZombie(0));
  wanted.Reap();
  EXPECT_EQ(OsProcListGetMatching(&kept, Holding(needle)), 0);
  EXPECT_TRUE(kept.empty());
}

TEST(OsProcStopTest, ChecksTheNameBeforeKilling) {
  LogCapture log;
  ChildProc child({"-p", "s3cret"});
  ASSERT_EQ(child.Send("fds 0"), "ok");
  ProcStopItem req{};
  req.pid = static_cast<uint32_t>(child.pid());
  std::strcpy(req.name, "someone else");
  EXPECT_EQ(OsProcStop(&req), 0);
  EXPECT_EQ(std::string(req.msg), "PID[" + std::to_string(child.pid()) +
                                      "] process name mismatch. [" VELMAR_PROC_CHILD " -p ****]");
  EXPECT_EQ(kill(child.pid(), 0), 0) << "still alive";

  // The sampled name holds the masked command line, as the table does.
  std::snprintf(req.name, sizeof(req.name), "%s -p s3cret", VELMAR_PROC_CHILD);
  EXPECT_EQ(OsProcStop(&req), 0);
  EXPECT_EQ(kill(child.pid(), 0), 0) << "still alive";
  std::snprintf(req.name, sizeof(req.name), "%s -p ****", VELMAR_PROC_CHILD);
  EXPECT_EQ(OsProcStop(&req), 1);
  EXPECT_EQ(std::string(req.msg),
            "PID[" + std::to_string(child.pid()) + "] kill signal send success.");
  // A kill reported but not sent would leave the reap waiting on a live child; past the bound
  // the test kills it itself.
  int status = 0;
  testutil::ReturnsWithin(
      "the reap of the child OsProcStop reported killed", [&] { status = child.Reap(); },
      [&] { kill(child.pid(), SIGKILL); });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_EQ(OsProcStop(&req), 0);
  EXPECT_EQ(std::string(req.msg), "PID[" + std::to_string(child.pid()) + "] process not found.");

  const std::string osproc = log.File("osproc.log");
  for (const std::string& line : {
           "OsProcStop(" + std::to_string(child.pid()) +
               ", " VELMAR_PROC_CHILD " -p ****) Start.\n",
           std::string("OsProcStop: Process name not match.[" VELMAR_PROC_CHILD " -p ****]\n"),
           std::string("OsProcStop: Process match.[" VELMAR_PROC_CHILD " -p ****]\n"),
           std::string("OsProcStop: Process kill signal send ok.\n"),
           std::string("OsProcStop: Process not found.\n"),
       }) {
    EXPECT_NE(osproc.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.All().find("s3cret"), std::string::npos) << "a password reached the log";
}

}  // namespace
