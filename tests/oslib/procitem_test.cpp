// Tests of ItemGet: exact figures from fixture trees, then a real child process whose CPU,
// memory, descriptors, nice value, name and state the test controls.
#include "procitem.h"

#include "oscpu.h"
#include "osmem.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oslib/childproc.h"
#include "oslib/logcapture.h"
#include "oslib/procfixture.h"

namespace {

// The figures of a fixture stat line; the other fields are filled with small numbers.
struct Stat {
  int pid = 4242;
  std::string name = "worker";
  char state = 'S';
  int ppid = 1;
  unsigned long long utime = 250, stime = 50;
  int priority = 20, nice = 0;
  unsigned long long start = 50000;
  long long vsize = 123456, rss = 100;
  unsigned long long f42 = 0, f43 = 0;

  std::string Line() const {
    std::ostringstream s;
    s << pid << " (" << name << ") " << state << " " << ppid;
    for (int f = 5; f <= 13; ++f) s << " " << f;
    s << " " << utime << " " << stime << " 0 0 " << priority << " " << nice << " 1 0 " << start
      << " " << vsize << " " << rss;
    for (int f = 25; f <= 41; ++f) s << " " << f;
    s << " " << f42 << " " << f43;
    for (int f = 44; f <= 52; ++f) s << " 0";
    return s.str() + "\n";
  }
};

constexpr long long kMemTotalKb = 1000000;

class ItemGetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_.Write("meminfo", "MemTotal: " + std::to_string(kMemTotalKb) + " kB\nMemFree: 1 kB\n");
    proc_.Write("uptime", "1000.50 20.00\n");
  }

  // Writes a complete process directory for pid 4242.
  void WriteProcess(const Stat& st) {
    WriteStat(st);
    proc_.Write("4242/status",
                "Name:\tworker\nUmask:\t0022\nVmSize:\t    2048 kB\nThreads:\t4\n"
                "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
    WriteIo(1000, 500);
    WriteCmdline(std::string("prog\0-x\0value\0", 14));
    for (const char* fd : {"0", "1", "2"}) proc_.Write(std::string("4242/fd/") + fd, "");
  }
  void WriteStat(const Stat& st) { proc_.Write("4242/stat", st.Line()); }
  void WriteIo(long long rchar, long long wchar) {
    proc_.Write("4242/io", "rchar: " + std::to_string(rchar) + "\nwchar: " + std::to_string(wchar) +
                               "\nsyscr: 1\nread_bytes: 4096\nwrite_bytes: 8192\n"
                               "cancelled_write_bytes: 99999\n");
  }
  void WriteCmdline(const std::string& bytes) { proc_.Write("4242/cmdline", bytes); }
  void Remove(const std::string& rel) { std::filesystem::remove_all(proc_ / rel); }

  FakeProc proc_;
};

TEST_F(ItemGetFixture, ReadsEveryFigure) {
  WriteProcess(Stat{});
  ProcItem item{};
  const time_t before = std::time(nullptr);
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  EXPECT_EQ(item.pid, 4242u);
  EXPECT_EQ(item.ppid, 1u);
  EXPECT_EQ(item.ticks, 300u);
  EXPECT_EQ(item.cputime, 3u);
  EXPECT_EQ(item.priority, 20);
  EXPECT_EQ(item.nice, 0);
  EXPECT_EQ(item.nthr, 4);
  EXPECT_EQ(item.nproc, 1);
  EXPECT_EQ(item.vsize, 2048 * 1024);  // the status file wins over the stat line
  EXPECT_EQ(item.rss, 100LL * getpagesize());
  EXPECT_FLOAT_EQ(item.pmem, static_cast<float>(100.0 * item.rss / (kMemTotalKb * 1024)));
  EXPECT_STREQ(item.user, "root");
  EXPECT_EQ(item.state, 1);
  EXPECT_STREQ(item.statusname, "Sleep");
  EXPECT_STREQ(item.full, "prog -x value");
  EXPECT_STREQ(item.name, "prog -x value");
  EXPECT_EQ(item.io, 1500);
  EXPECT_FLOAT_EQ(item.io_rate, 0);
  EXPECT_EQ(item.fd, 3);
  // Started 500 s after a boot 1000 s ago.
  EXPECT_NEAR(static_cast<double>(item.start_time), static_cast<double>(before - 1000 + 500), 1.0);
  EXPECT_GE(item.tv.tv_sec, before);
  EXPECT_LT(item.pcpu, 0.01);  // a fresh record measures from the epoch
}

TEST_F(ItemGetFixture, RatesCoverTheIntervalSinceThePreviousSample) {
  Stat st;
  WriteProcess(st);
  ProcItem item{};
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  // Intervals are measured against the real clock: long ones keep a loaded machine's delay small.
  item.tv.tv_sec -= 100;  // the previous sample was a hundred seconds ago
  st.utime += 4000;
  st.stime += 1000;
  WriteStat(st);
  WriteIo(1000 + 8000, 500 + 2000);
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  EXPECT_GE(item.pcpu, 47.5);  // 5000 ticks in 100 s
  EXPECT_LE(item.pcpu, 50);
  EXPECT_GE(item.io_rate, 95);  // 10000 bytes in 100 s
  EXPECT_LE(item.io_rate, 100);
  EXPECT_EQ(item.io, 11500);

  item.tv.tv_sec -= 100;
  st.utime += 5000;
  WriteStat(st);
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  EXPECT_GE(item.pcpu, 47.5);  // 5000 ticks in 100 s
  EXPECT_LE(item.pcpu, 50);
  EXPECT_FLOAT_EQ(item.io_rate, 0);  // no I/O in the interval
}

TEST_F(ItemGetFixture, TicksThatGoDownRebaseTheRecord) {
  Stat st;
  st.utime = 100000;
  WriteProcess(st);
  ProcItem item{};
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  item.tv.tv_sec -= 1;
  st.utime = 10;  // another process took the pid
  st.stime = 0;
  WriteStat(st);
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  EXPECT_FLOAT_EQ(item.pcpu, 0);
  EXPECT_EQ(item.ticks, 10u);
  // 50 seconds of CPU over a 100-second interval; the interval is measured against the real
  // clock, so a loaded machine only adds a little to it.
  item.tv.tv_sec -= 100;
  st.utime = 5010;
  WriteStat(st);
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  EXPECT_GE(item.pcpu, 47);
  EXPECT_LE(item.pcpu, 50);
}

TEST_F(ItemGetFixture, IoWaitAndGuestTimeNeverReplaceTheTicks) {
  Stat st;
  st.f42 = 999999;
  st.f43 = 888888;
  WriteProcess(st);
  ProcItem item{};
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  EXPECT_EQ(item.ticks, 300u);
}

TEST_F(ItemGetFixture, TicksAreSummedWithoutWrapping) {
  Stat st;
  st.utime = 4294967295ULL;
  st.stime = 10;
  WriteProcess(st);
  ProcItem item{};
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  EXPECT_EQ(item.ticks, 4294967305ULL);
  EXPECT_EQ(item.cputime, 42949673u);
}

TEST_F(ItemGetFixture, StateLetters) {
  struct Case {
    char letter;
    int state;
    const char* text;
  } cases[] = {{'S', 1, "Sleep"},      {'D', 2, "Unintr"},     {'R', 3, "Run"},
               {'Z', 4, "Zombie"},     {'T', 5, "Stop"},       {'W', 7, "Swap"},
               {'X', 0, "Status (X)"}, {'t', 0, "Status (t)"}, {'I', 0, "Status (I)"}};
  for (const Case& c : cases) {
    Stat st;
    st.state = c.letter;
    WriteProcess(st);
    ProcItem item{};
    ASSERT_EQ(ItemGet(&item, 4242), 1);
    EXPECT_EQ(item.state, c.state) << c.letter;
    EXPECT_STREQ(item.statusname, c.text);
  }
}

TEST_F(ItemGetFixture, ShortNameRunsToTheLastParenthesis) {
  struct Case {
    std::string comm, want;
  } cases[] = {
      {"a) (b", "a) (b"},
      {"x)", "x)"},
      {"(y", "(y"},
      {")", ")"},
      {"", "<noname>"},
      {"sp ace", "sp ace"},
      {std::string(300, 'n'), std::string(255, 'n')},
      {"a) S 1 2 (b", "a) S 1 2 (b"},
  };
  for (const Case& c : cases) {
    Stat st;
    st.name = c.comm;
    st.ppid = 77;
    WriteProcess(st);
    WriteCmdline("");  // a kernel thread: the short name stands for the command line
    ProcItem item{};
    ASSERT_EQ(ItemGet(&item, 4242), 1) << c.comm;
    EXPECT_EQ(std::string(item.name), c.want);
    EXPECT_EQ(item.ppid, 77u) << c.comm;  // the fields after the name are found
    EXPECT_EQ(item.ticks, 300u) << c.comm;
    if (!c.comm.empty()) {
      EXPECT_EQ(std::string(item.full), c.want);
    }
  }
}

TEST_F(ItemGetFixture, CommandLineBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes, full;
  } cases[] = {
      {std::string("a\0b\0", 4), "a b"},
      {std::string("a\nb\0", 4), "a b"},       // line feed before a printable byte
      {std::string("x\n\x01y\0", 5), "x? y"},  // line feed before a control byte
      {std::string("x\r\0", 3), "x?"},
      {std::string("a\0\0b\0", 5), "a"},     // an empty argument ends the text
      {std::string("tail  \0", 7), "tail"},  // trailing white space is cut
      {std::string(" \0", 2), " "},          // but never the first character
      {std::string("\0\0", 2), "worker"},    // nothing printable: the short name
      // The argument after "-p" is masked whole, blanks and all, before anything is joined.
      {"isql\0-p\0Top Secret9\0-f\0x\0"s, "isql -p **** -f x"},
      {"isql\0-p\0my secret pass\0"s, "isql -p ****"},
      {"isql\0-p\0\0-f\0"s, "isql -p **** -f"},
      {"isql\0-p\0"s, "isql -p"},
      {"prog\0-p\0"s + std::string(4200, 's'), "prog -p ****"},  // cut by the read
  };
  for (const Case& c : cases) {
    WriteProcess(Stat{});
    WriteCmdline(c.bytes);
    ProcItem item{};
    ASSERT_EQ(ItemGet(&item, 4242), 1);
    EXPECT_EQ(std::string(item.full), c.full);
  }
}

TEST_F(ItemGetFixture, LongCommandLines) {
  WriteProcess(Stat{});
  const std::string arg(300, 'a');
  WriteCmdline(arg + std::string("\0", 1));
  ProcItem item{};
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  EXPECT_EQ(std::string(item.full), arg);
  EXPECT_EQ(std::string(item.name), arg.substr(0, 255));

  WriteCmdline(std::string(5000, 'b'));
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  EXPECT_EQ(std::string(item.full), std::string(4095, 'b'));
}

TEST_F(ItemGetFixture, MissingSideFilesKeepOrDefaultTheirFigures) {
  WriteProcess(Stat{});
  Remove("4242/status");
  Remove("4242/io");
  Remove("4242/fd");
  ProcItem item{};
  item.fd = 77;
  std::strcpy(item.user, "kept");
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  EXPECT_EQ(item.nthr, 1);
  EXPECT_EQ(item.vsize, 123456);  // from the stat line
  EXPECT_EQ(item.io, 0);
  EXPECT_FLOAT_EQ(item.io_rate, 0);
  EXPECT_EQ(item.fd, 77);
  EXPECT_STREQ(item.user, "root");  // no Uid line: user id 0
}

TEST_F(ItemGetFixture, ZombieKeepsTheCommandLineOfATrackedRecord) {
  WriteProcess(Stat{});
  ProcItem item{};
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  Stat st;
  st.state = 'Z';
  WriteStat(st);
  WriteCmdline("");
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  EXPECT_STREQ(item.full, "prog -x value");
  EXPECT_STREQ(item.name, "prog -x value");
  EXPECT_EQ(item.state, 4);
}

TEST_F(ItemGetFixture, FailedSamplesChangeOnlyAnEmptyName) {
  LogCapture log;
  ProcItem item{};
  item.pcpu = 12;
  EXPECT_EQ(ItemGet(&item, 4242), 0);  // no such process
  EXPECT_STREQ(item.name, "<noname>");
  EXPECT_FLOAT_EQ(item.pcpu, 12);
  EXPECT_EQ(item.pid, 0u);

  Stat other;
  other.pid = 4243;  // the file names another process
  WriteProcess(other);
  std::strcpy(item.name, "previous");
  EXPECT_EQ(ItemGet(&item, 4242), 0);
  EXPECT_STREQ(item.name, "previous");
  EXPECT_EQ(item.ticks, 0u);

  const std::string osproc = log.File("osproc.log");
  EXPECT_NE(osproc.find("ItemGet: file open fail(" + (proc_ / "4242/stat") + ")\n"),
            std::string::npos)
      << osproc;
  EXPECT_NE(osproc.find("ItemGet: PID not match. (4242) != (0)\n"), std::string::npos);
  EXPECT_NE(osproc.find("ItemGet: PID not match. (4242) != (4243)\n"), std::string::npos);
}

TEST_F(ItemGetFixture, LogsMissingIoAndHighCpu) {
  LogCapture log;
  Stat st;
  WriteProcess(st);
  Remove("4242/io");
  ProcItem item{};
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  item.tv.tv_sec -= 100;
  st.utime += 15000;  // 1.5 CPUs busy for 100 s
  WriteStat(st);
  ASSERT_EQ(ItemGet(&item, 4242), 1);
  EXPECT_NE(log.File("osproc.log").find("PID[4242] /proc/4242/io file open fail.\n"),
            std::string::npos);
  EXPECT_NE(log.File("procsnap.log")
                .find("PID[4242] PrevCpu[300] CurrCpu[15300]=UTime[15250]+STime[50]diff[10"),
            std::string::npos)
      << log.File("procsnap.log");
}

// Real processes.

std::string ThisUser() {
  struct passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// CPU time of every thread of pid in nanoseconds, as the scheduler counts it.
long long SchedNanos(pid_t pid) {
  long long total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(task.path() / "schedstat");
    long long ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Samples pid until it sleeps: the child answers a command just before it blocks in its
// next read, so right after an answer it may still be running.
bool SampleSleeping(ProcItem& item, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ItemGet(&item, pid) == 1 && std::chrono::steady_clock::now() < deadline) {
    if (item.state == 1) return true;
    sched_yield();
  }
  return false;
}

double Seconds(const struct timeval& a, const struct timeval& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6;
}

TEST(ItemGetKernel, SelfIsRunningWithItsOwnFigures) {
  ProcItem item{};
  ASSERT_EQ(ItemGet(&item, getpid()), 1);
  EXPECT_EQ(item.pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(item.ppid, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(item.state, 3);
  EXPECT_STREQ(item.statusname, "Run");
  EXPECT_EQ(std::string(item.user), ThisUser());
  EXPECT_GT(item.rss, 0);
  EXPECT_GE(item.vsize, item.rss);
  EXPECT_GE(item.fd, 3);
  EXPECT_GT(item.pmem, 0);
  EXPECT_GE(item.nthr, 1);
  EXPECT_NE(std::string(item.full).find("oslib_tests"), std::string::npos) << item.full;
}

// The self-watch, the collector and the console sample at the same time: each sampler
// serialises its own callers, and the process sampler calls the memory sampler.
TEST(ItemGetKernel, ConcurrentCallersEachGetWholeSamples) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&failures] {
      ProcItem item{};
      for (int i = 0; i < 30; ++i) {
        if (ItemGet(&item, getpid()) != 1 || item.pid != static_cast<uint32_t>(getpid()) ||
            item.user[0] == '\0') {
          ++failures;
        }
      }
    });
  }
  threads.emplace_back([&failures] {
    for (int i = 0; i < 30; ++i) {
      OsMemInfo mem{};
      OsCpuMap cpus;
      if (OsMemGet(&mem) != 1 || mem.total <= 0 || OsCpuGet(&cpus, 0, 0, 0) < 1) ++failures;
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

TEST(ItemGetKernel, CommandLineOfAChild) {
  const std::string longArg(300, 'L');
  ChildProc child({"-u", "sys", "-p", "s3cret two", "two words", longArg});
  ASSERT_EQ(child.Send("fds 0"), "ok");
  ProcItem item{};
  ASSERT_TRUE(SampleSleeping(item, child.pid()));
  // The password argument is masked whole; the argument after it is not.
  const std::string want = std::string(VELMAR_PROC_CHILD) + " -u sys -p **** two words " + longArg;
  EXPECT_EQ(std::string(item.full), want);
  EXPECT_EQ(std::string(item.name), want.substr(0, 255));
  EXPECT_EQ(item.ppid, static_cast<uint32_t>(getpid()));
  EXPECT_STREQ(item.statusname, "Sleep");
}

TEST(ItemGetKernel, CpuRateMatchesTheScheduler) {
  ChildProc child;
  ASSERT_EQ(child.Send("busy 2"), "ok");
  // The scheduler's figures are read just before and just after each sample, so the child's
  // CPU time between the sampler's two reads lies between the inner and the outer difference,
  // however long this thread waits for a core on a loaded machine.
  ProcItem item{};
  const long long before0 = SchedNanos(child.pid());
  ASSERT_EQ(ItemGet(&item, child.pid()), 1);
  const long long after0 = SchedNanos(child.pid());
  const struct timeval t0 = item.tv;
  // Let the child run for at least half a second of wall time and of CPU time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  struct timeval now {};
  do {
    usleep(20000);
    gettimeofday(&now, nullptr);
  } while ((Seconds(t0, now) < 0.5 || SchedNanos(child.pid()) - after0 < 500000000LL) &&
           std::chrono::steady_clock::now() < deadline);
  const long long before1 = SchedNanos(child.pid());
  ASSERT_EQ(ItemGet(&item, child.pid()), 1);
  const long long after1 = SchedNanos(child.pid());
  const double wall = Seconds(t0, item.tv);
  const auto percent = [wall](long long ns) { return ns / 1e9 / wall * 100; };
  // Ticks of 10 ms cut each figure, and the scheduler's figures of running threads lag by up to
  // a tick each: allow 50 ms of CPU time, and the centisecond rounding of the elapsed time.
  const double slack = percent(50000000) + 0.05 * percent(after1 - before0);
  EXPECT_GE(item.pcpu, percent(before1 - after0) - slack)
      << "wall " << wall << " s, scheduler " << (before1 - after0) / 1e6 << " to "
      << (after1 - before0) / 1e6 << " ms";
  EXPECT_LE(item.pcpu, percent(after1 - before0) + slack)
      << "wall " << wall << " s, scheduler " << (before1 - after0) / 1e6 << " to "
      << (after1 - before0) / 1e6 << " ms";
  EXPECT_GT(item.pcpu, 10);
  EXPECT_EQ(item.nthr, 3);
  EXPECT_EQ(item.cputime, item.ticks / 100);
  ASSERT_EQ(child.Send("idle"), "ok");
}

TEST(ItemGetKernel, MemoryDescriptorAndIoDeltas) {
  ChildProc child;
  ASSERT_EQ(child.Send("fds 0"), "ok");
  ProcItem before{};
  ASSERT_EQ(ItemGet(&before, child.pid()), 1);
  ASSERT_EQ(child.Send("mem 64"), "ok");
  ASSERT_EQ(child.Send("fds 25"), "ok");
  ASSERT_EQ(child.Send("read 1048576"), "ok");
  ProcItem after = before;
  ASSERT_EQ(ItemGet(&after, child.pid()), 1);
  constexpr int64_t MiB = 1 << 20;
  EXPECT_GE(after.rss - before.rss, 60 * MiB);
  EXPECT_LE(after.rss - before.rss, 72 * MiB);
  EXPECT_GE(after.vsize - before.vsize, 64 * MiB);
  EXPECT_EQ(after.fd - before.fd, 25);
  EXPECT_GE(after.io - before.io, MiB);
  EXPECT_LE(after.io - before.io, MiB + 4096);
  EXPECT_GT(after.pmem, before.pmem);
}

TEST(ItemGetKernel, NiceStopAndZombieWithAStrangeName) {
  ChildProc child;
  ASSERT_EQ(child.Send("nice 7"), "ok");
  ASSERT_EQ(child.Send("name wei) (rd"), "ok");
  ProcItem tracked{};
  ASSERT_TRUE(SampleSleeping(tracked, child.pid()));
  EXPECT_EQ(tracked.nice, 7);
  EXPECT_EQ(tracked.priority, 27);
  EXPECT_EQ(std::string(tracked.full), VELMAR_PROC_CHILD);  // the command line is unchanged

  ASSERT_TRUE(child.Stop());
  ASSERT_EQ(ItemGet(&tracked, child.pid()), 1);
  EXPECT_EQ(tracked.state, 5);
  EXPECT_STREQ(tracked.statusname, "Stop");
  ASSERT_TRUE(child.Continue());

  ASSERT_TRUE(child.BecomeZombie(3));
  ASSERT_EQ(ItemGet(&tracked, child.pid()), 1);
  EXPECT_EQ(tracked.state, 4);
  EXPECT_EQ(std::string(tracked.full), VELMAR_PROC_CHILD);
  ProcItem fresh{};
  ASSERT_EQ(ItemGet(&fresh, child.pid()), 1);
  EXPECT_STREQ(fresh.statusname, "Zombie");
  EXPECT_STREQ(fresh.name, "wei) (rd");
  EXPECT_STREQ(fresh.full, "wei) (rd");
  EXPECT_EQ(fresh.ppid, static_cast<uint32_t>(getpid()));

  const int status = child.Reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_EQ(ItemGet(&fresh, child.pid()), 0);
}

}  // namespace
