// The statistics monitor's own /proc readings: the second measure of the database's processes
// over a /proc tree of the test's own and over the real /proc with a child of the test, and the
// clock-rate estimate against the kernel's own rate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "altistat.h"
#include "procroot.h"
#include "runtime/scratch_dir.h"
#include "vlog.h"

namespace {

// One process of a test tree: its short name and the stat figures the sample reads.
struct FakeProc {
  int pid;
  std::string name;
  unsigned long long utime, stime, starttime, rss;
};

// A /proc tree with an up time of 1000 seconds and a MemTotal of 250 pages, and the logger
// writing into the scratch directory.
class ProcTree : public ScratchDir {
 public:
  ProcTree() {
    const long page = sysconf(_SC_PAGESIZE);
    ok_ = ok() && WriteFile("logs/.keep", "") && WriteFile("proc/uptime", "1000.00 4000.00\n") &&
          WriteFile("proc/meminfo",
                    "MemFree: 5 kB\nMemTotal: " + std::to_string(page * 250 / 1024) + " kB\n") &&
          WriteFile("proc/self/stat", "1 (altibase) S") && WriteFile("proc/version", "x");
    CreateLogger("velmar-test", "svc.log");
    GetLogger()->SetLogDir((path() + "/logs/").c_str());
    SetProcRoot((path() + "/proc").c_str());
  }
  ~ProcTree() {
    SetProcRoot(nullptr);
    DestroyLogger();
  }
  bool ready() const { return ok_; }

  bool Add(const FakeProc& p) const {
    std::ostringstream line;
    line << p.pid << " (" << p.name << ") S 1 " << p.pid << " " << p.pid
         << " 0 -1 4194560 100 0 0 0 " << p.utime << " " << p.stime << " 7 8 20 0 4 0 "
         << p.starttime << " 123456 " << p.rss << " 18446744073709551615 1 1 0 0 0\n";
    return WriteFile("proc/" + std::to_string(p.pid) + "/stat", line.str());
  }
  std::string Log(const std::string& name) const {
    std::ifstream in(*this / ("logs/" + name));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  bool ok_ = false;
};

struct SampleCase {
  const char* name;
  std::vector<FakeProc> procs;
  int matched;
  float cpu;
  float mem;
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

class SampleDbmsProcs : public ::testing::TestWithParam<SampleCase> {};

// Up time 1000 s and 100 ticks a second: 5000 ticks of a process started at tick 50000 are 50
// seconds over 500, 10 percent; 25 of the 250 pages of memory are 10 percent.
const FakeProc kTenPercent{10, "altibase", 3000, 2000, 50000, 25};
// 600 seconds over the 50 since its start: capped at 99.9. 50 pages: 20 percent.
const FakeProc kBusy{11, "altibase_x", 60000, 0, 95000, 50};
// A short name with a blank and a parenthesis of its own: 10 seconds over 1000, no memory.
const FakeProc kOddName{13, "my altibase) srv", 1000, 0, 0, 0};
const FakeProc kOther{12, "bash", 90000, 9000, 100, 200};

TEST_P(SampleDbmsProcs, DatabaseProcessesOfTheTree) {
  const SampleCase& c = GetParam();
  ProcTree tree;
  ASSERT_TRUE(tree.ready());
  for (const FakeProc& p : c.procs) ASSERT_TRUE(tree.Add(p));
  float cpu = -1.0f;
  float mem = -1.0f;
  int pauses = 0;
  EXPECT_EQ(CAltiStat::SampleDbmsProcs(&cpu, &mem, [&pauses] { ++pauses; }), c.matched);
  EXPECT_NEAR(cpu, c.cpu, 0.001);
  EXPECT_NEAR(mem, c.mem, 0.001);
  EXPECT_EQ(pauses, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleDbmsProcs,
    ::testing::Values(SampleCase{"NoDatabaseProcess", {kOther}, 0, 0.0f, 0.0f},
                      SampleCase{"OneIsTakenAsItIs", {kTenPercent, kOther}, 1, 10.0f, 10.0f},
                      SampleCase{"SeveralAreAveraged",
                                 {kTenPercent, kBusy, kOther, kOddName},
                                 3,
                                 (10.0f + 99.9f + 1.0f) / 3,
                                 (10.0f + 20.0f) / 3}),
    [](const ::testing::TestParamInfo<SampleCase>& info) { return info.param.name; });

TEST(SampleDbmsProcsLog, EachMatchIsLoggedAndAnUnreadableStatIsTriedThrice) {
  ProcTree tree;
  ASSERT_TRUE(tree.ready());
  ASSERT_TRUE(tree.Add(kTenPercent));
  ASSERT_TRUE(tree.Add(kOther));
  std::filesystem::create_directories(tree / "proc/14");  // gone before its stat was read
  float cpu = 0.0f;
  float mem = 0.0f;
  int pauses = 0;
  EXPECT_EQ(CAltiStat::SampleDbmsProcs(&cpu, &mem, [&pauses] { ++pauses; }), 1);
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(tree.Log("cpuusage.log").find("pid:12,"), std::string::npos);
  EXPECT_NE(tree.Log("cpuusage.log")
                .find("pid:10, utime:3000, stime:2000, cutime:7, cstime:8, starttime:50000, "
                      "rss:25\n"),
            std::string::npos)
      << tree.Log("cpuusage.log");
}

// A child of the test under a name that holds "altibase", read from the real /proc.
TEST(SampleDbmsProcsLog, ChildOnTheRealProc) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string program = dir / "altibase_nap";
  std::filesystem::copy_file("/bin/sleep", program);
  CreateLogger("velmar-test", "svc.log");
  GetLogger()->SetLogDir((dir.path() + "/").c_str());
  const pid_t child = fork();
  if (child == 0) {
    execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // The short name is the program's once the exec is done.
  std::string comm;
  for (int i = 0; i < 500 && comm != "altibase_nap\n"; ++i) {
    usleep(10000);
    std::ifstream in("/proc/" + std::to_string(child) + "/comm");
    std::getline(in, comm);
    comm += "\n";
  }
  float cpu = -1.0f;
  float mem = -1.0f;
  const int matched = CAltiStat::SampleDbmsProcs(&cpu, &mem, [] {});
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::ifstream in(dir / "cpuusage.log");
  std::ostringstream log;
  log << in.rdbuf();
  DestroyLogger();

  EXPECT_GE(matched, 1);
  EXPECT_GE(cpu, 0.0f);
  EXPECT_LE(cpu, 99.9f);
  EXPECT_GT(mem, 0.0f);  // a running sleep holds some resident pages
  EXPECT_NE(log.str().find("pid:" + std::to_string(child) + ", utime:"), std::string::npos)
      << log.str();
}

TEST(ClockRate, TheKernelsOwnRate) {
  SetProcRoot(nullptr);
  EXPECT_EQ(CAltiStat::EstimateClockRate(), sysconf(_SC_CLK_TCK));
}

TEST(ClockRate, TicksOverCpusAndUpTime) {
  ProcTree tree;
  ASSERT_TRUE(tree.ready());
  // 2 CPUs and 1000 seconds: 494000 ticks are 247 a second, nearest usual rate 250.
  ASSERT_TRUE(tree.WriteFile("proc/stat",
                             "cpu  100000 0 94000 290000 10000 0 0 0 5 5\n"
                             "cpu0 1 1 1 1\ncpu1 1 1 1 1\nintr 5\nctxt 7\n"));
  EXPECT_EQ(CAltiStat::EstimateClockRate(), 250);
  ASSERT_TRUE(tree.WriteFile("proc/stat", "intr 5\n"));
  EXPECT_EQ(CAltiStat::EstimateClockRate(), 0);
}

TEST(ClockRate, NearestUsualRate) {
  const std::pair<double, int> cases[] = {{99.09, 100}, {103.0, 100},   {247.0, 250},
                                          {254.0, 256}, {1010.0, 1000}, {1020.0, 1024},
                                          {61.0, 60},   {3.0, 20}};
  for (const auto& [measured, rate] : cases) {
    EXPECT_EQ(CAltiStat::NearestClockRate(measured), rate) << measured;
  }
}

}  // namespace
