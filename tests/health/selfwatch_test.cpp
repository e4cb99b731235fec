// Tests of the resource self-watch: the restart rules over injected samples, the restart
// request in the side files, the sampling loop on a stepped clock, and one real process sampled
// through ItemGet.
#include "selfwatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "health/selfhealth_fixture.h"
#include "testutil/bounded.h"

namespace {

using selfhealth::AppTest;
using selfhealth::SteppedClock;

constexpr int64_t kStart = 1700000000;
constexpr uint32_t kPid = 4242;
constexpr int64_t kMiB = 1048576;

struct Sample {
  int64_t at;  // seconds after the start
  float pcpu;
  int64_t rss;
  int32_t fd;
  bool restart;  // expected decision
};

struct RuleCase {
  const char* name;
  float cpuLimit;
  int32_t cpuTime;
  int64_t memLimit;  // MiB
  std::vector<Sample> samples;
  const char* reason;   // of the last restart decision
  const char* warning;  // a line expected in the warn file, or ""
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class SelfWatchRules : public AppTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(SelfWatchRules, Decisions) {
  const RuleCase& c = GetParam();
  CSelfWatch watch;
  SelfWatchLimits limits;
  limits.cpu = c.cpuLimit;
  limits.cpuTime = c.cpuTime;
  limits.memory = c.memLimit * kMiB;
  watch.Start(limits, kPid, "agent", kStart);
  std::string reason;
  for (size_t i = 0; i < c.samples.size(); ++i) {
    const Sample& s = c.samples[i];
    SCOPED_TRACE("sample " + std::to_string(i));
    ProcItem& rec = watch.Record();
    rec.pid = kPid;
    snprintf(rec.name, sizeof rec.name, "/opt/agent/agent -start");
    rec.pcpu = s.pcpu;
    rec.rss = s.rss;
    rec.fd = s.fd;
    const CSelfWatch::Outcome out = watch.Judge(1, kStart + s.at, kStart + s.at);
    EXPECT_TRUE(out.judged);
    EXPECT_EQ(out.restart, s.restart);
    if (out.restart) reason = out.reason;
  }
  EXPECT_EQ(reason, c.reason);
  const std::string warn = Log(Program() + "_warn.log");
  if (*c.warning != '\0') {
    EXPECT_NE(warn.find(c.warning), std::string::npos) << warn;
  } else {
    EXPECT_EQ(warn, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfWatchRules,
    ::testing::Values(
        // 150 percent is the limit during the first 60 seconds.
        RuleCase{
            "cpu_120_in_the_start_window",
            50,
            10,
            0,
            {{5, 120, kMiB, 10, false}, {30, 120, kMiB, 10, false}, {55, 149, kMiB, 10, false}},
            "",
            ""},
        RuleCase{"cpu_over_for_the_cpu_time",
                 50,
                 10,
                 0,
                 {{65, 60, kMiB, 10, false}, {70, 60, kMiB, 10, false}, {75, 60, kMiB, 10, true}},
                 "CPU 60.00%(Limit:50.00%)",
                 ""},
        RuleCase{"cpu_over_once",
                 50,
                 10,
                 0,
                 {{65, 60, kMiB, 10, false}, {70, 10, kMiB, 10, false}, {75, 60, kMiB, 10, false}},
                 "",
                 ""},
        RuleCase{"cpu_at_the_limit_is_not_over",
                 50,
                 10,
                 0,
                 {{65, 50, kMiB, 10, false}, {70, 50, kMiB, 10, false}, {80, 50, kMiB, 10, false}},
                 "",
                 ""},
        // After a restart decision the start window begins again.
        RuleCase{"cpu_window_after_a_decision",
                 50,
                 10,
                 0,
                 {{65, 60, kMiB, 10, false},
                  {75, 60, kMiB, 10, true},
                  {80, 120, kMiB, 10, false},
                  {134, 149, kMiB, 10, false},
                  {140, 120, kMiB, 10, false},
                  {145, 120, kMiB, 10, false},
                  {150, 120, kMiB, 10, true}},
                 "CPU 120.00%(Limit:50.00%)",
                 ""},
        RuleCase{"memory_alone_at_the_start",
                 50,
                 10,
                 200,
                 {{5, 1, 250 * kMiB, 10, true}},
                 "Memory 262144000byte(Limit:209715200byte)",
                 "|W| [WATCH] WATCH:MEM:OVER:RESTART:YES rss 262144000 limit 209715200 B"},
        RuleCase{"memory_after_a_short_cpu_overuse",
                 50,
                 10,
                 200,
                 {{65, 60, kMiB, 10, false}, {70, 1, 250 * kMiB, 10, false}},
                 "",
                 "WATCH:MEM:OVER:RESTART:NO rss 262144000"},
        RuleCase{
            "memory_after_a_long_cpu_overuse",
            50,
            10,
            200,
            {{65, 60, kMiB, 10, false}, {75, 60, kMiB, 10, true}, {80, 1, 250 * kMiB, 10, true}},
            "Memory 262144000byte(Limit:209715200byte)",
            "WATCH:MEM:OVER:RESTART:YES"},
        // Above 2147483647 bytes the flag is cleared, and stays so for memory alone.
        RuleCase{"resident_size_above_2g",
                 50,
                 10,
                 1024,
                 {{5, 1, 3072 * kMiB, 10, false}, {10, 1, 1536 * kMiB, 10, false}},
                 "",
                 "|W| [WATCH] WATCH:RSS:OVER:2GB:RESTART:NO rss 3221225472 B"},
        RuleCase{"descriptors_alone_never_restart",
                 50,
                 10,
                 0,
                 {{65, 1, kMiB, 500, false}, {70, 1, kMiB, 500, false}},
                 "",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

ProcItem Worker(float pcpu, int64_t rss, int32_t fd) {
  ProcItem rec{};
  rec.pid = kPid;
  snprintf(rec.name, sizeof rec.name, "agent");
  rec.pcpu = pcpu;
  rec.rss = rss;
  rec.fd = fd;
  return rec;
}

class SelfWatchLines : public AppTest {};

// Every sample is logged; more than 100 descriptors add the warning line; an overuse line
// shows which limits are passed and the count of CPU samples.
TEST_F(SelfWatchLines, SampleAndOveruseLines) {
  CSelfWatch watch;
  SelfWatchLimits limits;
  limits.memory = 200 * kMiB;
  watch.Start(limits, kPid, "agent", kStart);
  watch.Record() = Worker(60, kMiB, 150);
  watch.Judge(1, kStart + 65, kStart + 65);
  const std::string log = Log("watch.log");
  char line[256];
  snprintf(line, sizeof line,
           "ppid %d cpid 4242 (agent) cpu 60.00/50.00 %% time 0 mem 1048576/209715200 B fd "
           "150/100 \n",
           static_cast<int>(getpid()));
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find("PID [4242] CPU High [1] MEM High [0] FD High [1] RESTART [NO] COUNT [1/3]\n"),
            std::string::npos)
      << log;
  EXPECT_NE(Log("watch_warn.log").find("Agent FD number is abnormal.\n"), std::string::npos);
}

// A record that was not read, names another process or not the program: the line and no
// decision, even with every figure over its limit.
TEST_F(SelfWatchLines, RecordOfAnotherProcess) {
  const struct {
    int read;
    uint32_t pid;
    const char* name;
  } kCases[] = {{0, kPid, "agent"},
                {1, kPid + 1, "agent"},
                {1, kPid, ""},
                {1, kPid, "sshd"},
                {1, 0, "agent"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CSelfWatch watch;
    SelfWatchLimits limits;
    limits.memory = kMiB;
    watch.Start(limits, kPid, "agent", kStart);
    watch.Record() = Worker(500, 100 * kMiB, 10);
    watch.Record().pid = c.pid;
    snprintf(watch.Record().name, sizeof watch.Record().name, "%s", c.name);
    const CSelfWatch::Outcome out = watch.Judge(c.read, kStart + 65, kStart + 65);
    EXPECT_FALSE(out.judged);
    EXPECT_FALSE(out.restart);
  }
  EXPECT_NE(Log("watch.log")
                .find("rci.pid [4243] nChildPid [4242] rci.name [agent] progname "
                      "[agent]\n"),
            std::string::npos);
}

// The restart request: 12102 and the reason in the abnormal-exit file, RESTART in the dog file.
TEST_F(SelfWatchLines, RestartRequestWritesTheSideFiles) {
  RequestSelfWatchRestart(*app_, Worker(60, kMiB, 10), "CPU 60.00%(Limit:50.00%)");
  int code = 0;
  long when = 0;
  char text[256] = "";
  ASSERT_EQ(sscanf(AbnFile().c_str(), "%d %ld %255[^\n]", &code, &when, text), 3) << AbnFile();
  EXPECT_EQ(code, 12102);
  EXPECT_STREQ(text, "CPU 60.00%(Limit:50.00%)");
  EXPECT_EQ(DogFile().rfind("RESTART ", 0), 0u) << DogFile();
  EXPECT_NE(Log("watch.log").find("Watchdog kill cpid 4242 (agent) ret 0\n"), std::string::npos);
}

// True while thread tid of this process waits in the open of a pipe that nobody reads.
bool WaitsForAReader(pid_t tid) {
  std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string where;
  return std::getline(wchan, where) && where == "wait_for_partner";
}

// The watchdog kills the worker as soon as the dog file asks for the restart, so the kill line
// has to be in the log before that. With watch.log a pipe that nobody reads yet, the request
// stops at the line: the dog file must not ask yet.
TEST_F(SelfWatchLines, TheKillLineIsLoggedBeforeTheDogFileAsks) {
  const std::string pipe = dir_.path() + "/watch.log";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::atomic<pid_t> tid{0};
  std::thread request([&] {
    tid = gettid();
    RequestSelfWatchRestart(*app_, Worker(60, kMiB, 10), "CPU 60.00%(Limit:50.00%)");
  });
  const auto end = std::chrono::steady_clock::now() + testutil::kHangBound;
  bool stopped = false;
  while (!stopped && std::chrono::steady_clock::now() < end) {
    stopped = !DogFile().empty() || (tid != 0 && WaitsForAReader(tid));
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string askedAtTheLine = DogFile();
  std::string line;
  const int reader = open(pipe.c_str(), O_RDONLY | O_CLOEXEC);  // lets the request go on
  for (char c = 0; reader >= 0 && c != '\n' && read(reader, &c, 1) == 1;) line += c;
  request.join();
  if (reader >= 0) close(reader);
  ASSERT_TRUE(stopped) << "the request neither logged nor asked within the bound";
  EXPECT_EQ(askedAtTheLine, "");
  EXPECT_NE(line.find("Watchdog kill cpid 4242 (agent) ret 0\n"), std::string::npos) << line;
  EXPECT_EQ(DogFile().rfind("RESTART ", 0), 0u) << DogFile();
}

// The loop samples every 5 seconds of its clock, and a memory overuse at the first sample
// requests the restart through the side files.
TEST_F(SelfWatchLines, LoopSamplesEveryFiveSeconds) {
  selfhealth::FrameAccess::SetWorkerPid(app_, static_cast<int>(kPid));
  SteppedClock clock(kStart);
  std::vector<int64_t> sampledAt;
  ProcSampler sampler = [&](ProcItem* rec, long pid) {
    sampledAt.push_back(clock.Seconds());
    *rec = Worker(1, 300 * kMiB, 10);
    rec->pid = static_cast<uint32_t>(pid);
    snprintf(rec->name, sizeof rec->name, "%.240s -start", app_->GetProgramPath());
    return 1;
  };
  SelfWatchLimits limits;
  limits.memory = 200 * kMiB;
  CSelfWatch watch;
  std::thread loop([&] { RunSelfWatch(watch, *app_, limits, clock.Clock(), sampler); });
  ASSERT_TRUE(clock.Turns(4));
  EXPECT_TRUE(sampledAt.empty());
  EXPECT_EQ(DogFile(), "");
  ASSERT_TRUE(clock.Turns(1));
  EXPECT_EQ(sampledAt, std::vector<int64_t>{kStart + 5});
  EXPECT_EQ(DogFile().rfind("RESTART ", 0), 0u);
  EXPECT_NE(AbnFile().find(" Memory 314572800byte(Limit:209715200byte)"), std::string::npos)
      << AbnFile();
  ASSERT_TRUE(clock.Turns(10));
  EXPECT_EQ(sampledAt, (std::vector<int64_t>{kStart + 5, kStart + 10, kStart + 15}));
  app_->OnSignal(SIGTERM);
  clock.Release();
  loop.join();
}

// A child process that holds memory and burns CPU, sampled through ItemGet; /proc is the
// reference for its resident size.
class BusyChild {
 public:
  explicit BusyChild(size_t bytes) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      // Pages mapped and populated at once: no allocator in between, so no sanitizer work.
      if (mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
               -1, 0) == MAP_FAILED) {
        _exit(1);
      }
      const char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    close(ready[1]);
    char byte = 0;
    m_ready = m_pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~BusyChild() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  BusyChild(const BusyChild&) = delete;
  BusyChild& operator=(const BusyChild&) = delete;

  bool ready() const { return m_ready; }
  pid_t pid() const { return m_pid; }

  // VmRSS of /proc/<pid>/status in bytes; -1 when it cannot be read.
  int64_t RssFromProc() const {
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
    std::string key;
    while (in >> key) {
      if (key == "VmRSS:") {
        int64_t kb = -1;
        in >> kb;
        return kb * 1024;
      }
    }
    return -1;
  }

 private:
  pid_t m_pid = -1;
  bool m_ready = false;
};

TEST_F(SelfWatchLines, RealBusyChildThroughItemGet) {
  BusyChild child(128 * kMiB);
  ASSERT_TRUE(child.ready());
  SelfWatchLimits limits;
  limits.cpu = 5;
  limits.memory = 64 * kMiB;
  CSelfWatch watch;
  // The child was forked from this program, so its command line names the program.
  watch.Start(limits, static_cast<uint32_t>(child.pid()), Program().c_str(), kStart);

  // First sample: memory over its limit, the flag still 1 from the start.
  CSelfWatch::Outcome out =
      watch.Judge(ItemGet(&watch.Record(), child.pid()), kStart + 5, kStart + 5);
  ASSERT_TRUE(out.judged);
  EXPECT_TRUE(out.memOver);
  ASSERT_TRUE(out.restart);
  long long rss = 0;
  long long limit = 0;
  ASSERT_EQ(sscanf(out.reason.c_str(), "Memory %lldbyte(Limit:%lldbyte)", &rss, &limit), 2)
      << out.reason;
  EXPECT_EQ(limit, 64 * kMiB);
  const int64_t reference = child.RssFromProc();
  EXPECT_GE(rss, 128 * kMiB);
  EXPECT_NEAR(static_cast<double>(rss), static_cast<double>(reference), 4.0 * kMiB);

  // Second sample after the start window: the spinning child is over 5 percent of CPU.
  usleep(300000);
  out = watch.Judge(ItemGet(&watch.Record(), child.pid()), kStart + 70, kStart + 70);
  ASSERT_TRUE(out.judged);
  EXPECT_EQ(out.cpuLimit, 5.0f);
  EXPECT_TRUE(out.cpuOver) << watch.Record().pcpu;
}

}  // namespace
