// The daemon with real processes: start, the watchdog's restarts after every kind of worker end,
// stop and kill from another process, the timing report, and the upgrade hand-off to a second
// build. Each test runs as process 1 of a private PID namespace (this program re-executes itself
// under `unshare --pid --fork --mount-proc`), so name-based stop and kill see only the test's
// processes, orphaned daemons are this program's children, and everything left is killed when
// the test ends. Without root or unshare the tests skip.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "svctest_util.h"

namespace {

using namespace svctest;

const std::string kApp = SVCTEST_APP;
const std::string kAppV2 = SVCTEST_APP_V2;
// How long a wait for the daemon's next step may take before the run counts as hung: every wait
// ends at the step itself, so this only catches a hang, far beyond what a loaded machine costs.
constexpr int kHangMillis = 60000;

struct Worker {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t sid = 0;
  std::string version;
};

pid_t ParentOf(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int ppid = -1;
  sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid);
  return ppid;
}

std::string ExeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Records what happens to the names of one directory.
class DirWatch {
 public:
  explicit DirWatch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVE);
  }
  ~DirWatch() {
    if (fd_ >= 0) close(fd_);
  }
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;
  bool ok() const { return fd_ >= 0; }

  // The events so far for name, in order: "create", "delete", "moved-from", "moved-to".
  std::vector<std::string> EventsOf(const std::string& name) {
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0) events_.emplace_back(e->name, e->mask);
        p += sizeof(inotify_event) + e->len;
      }
    }
    std::vector<std::string> kinds;
    for (const auto& [file, mask] : events_) {
      if (file != name) continue;
      kinds.push_back((mask & IN_CREATE)       ? "create"
                      : (mask & IN_DELETE)     ? "delete"
                      : (mask & IN_MOVED_FROM) ? "moved-from"
                                               : "moved-to");
    }
    return kinds;
  }

 private:
  int fd_;
  std::vector<std::pair<std::string, uint32_t>> events_;
};

bool Gone(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat[close + 2] == 'Z';
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getpid() != 1) {
      GTEST_SKIP() << "needs a private PID namespace (root and unshare --pid)";
    }
    program_ = s_.AddProgram(kApp, "svcd");
    work_ = s_.AddWorkDir("svcd");
  }
  void TearDown() override {
    if (getpid() != 1) return;
    kill(-1, SIGKILL);  // everything else in this namespace
    while (waitpid(-1, nullptr, 0) > 0) {
    }
  }

  void Script(const std::string& text) const { Put(work_ + "/svctest.script", text); }
  Result Cmd(std::vector<std::string> args, const std::string& delay = "1") const {
    args.insert(args.begin(), program_);
    return s_.Run(args, s_.Env(true, {"SVCTEST_RESTART_DELAY=" + delay,
                                      "ASAN_OPTIONS=handle_segv=0:detect_leaks=0"}));
  }
  std::vector<Worker> Workers() const {
    std::vector<Worker> workers;
    std::istringstream in(Slurp(work_ + "/svctest.workers"));
    for (Worker w; in >> w.pid >> w.ppid >> w.sid >> w.version;) workers.push_back(w);
    return workers;
  }
  bool WaitWorkers(size_t n, int millis = kHangMillis) const {
    return WaitUntil([&] { return Workers().size() >= n; }, millis);
  }
  std::string Log() const { return Slurp(work_ + "/svcd.log"); }
  std::string File(const char* name) const { return work_ + "/" + name; }
  void PidFile(int* watchdog, int* worker) const {
    *watchdog = *worker = -1;
    sscanf(Slurp(File("svcd.pid")).c_str(), "PPID  %d\nCPID  %d\n", watchdog, worker);
  }
  // Waits until the pid file names worker (the watchdog writes it after the fork, while the
  // worker may already run) and gives the watchdog it names; false after the hang bound.
  bool WaitPidFile(pid_t worker, int* watchdog) const {
    int named = -1;
    return WaitUntil(
        [&] {
          PidFile(watchdog, &named);
          return named == worker;
        },
        kHangMillis);
  }
  // Waits for an orphaned daemon process (a child of this process 1) and returns its status as
  // Scratch::Run does, or -1.
  static int Reap(pid_t pid, int millis = kHangMillis) {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, millis)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Waits until the abnormal-exit file holds the record of the worker pid.
  std::string WaitAbnormalRecord(pid_t pid) const {
    std::string needle = " Child " + std::to_string(pid) + " ";
    std::string text;
    WaitUntil([&] { return (text = Slurp(File("svcd.abn"))).find(needle) != std::string::npos; },
              kHangMillis);
    return text;
  }

  // Puts the second build where the receiver leaves a received program, whole at once and owned
  // by owner with the given mode; returns its path.
  std::string PlaceUpgrade(uid_t owner, mode_t mode = 0755) const {
    const std::string upgrade = s_.bin() + "/svcd.upgrade";
    fs::copy_file(kAppV2, upgrade + ".part");
    chmod((upgrade + ".part").c_str(), mode);
    EXPECT_EQ(chown((upgrade + ".part").c_str(), owner, owner), 0);
    fs::rename(upgrade + ".part", upgrade);
    return upgrade;
  }

  Scratch s_;
  std::string program_;
  std::string work_;
};

TEST_F(Daemon, StartDetachesUnderAWatchdogAndStopEndsBoth) {
  Script("wait\n");
  Result start = Cmd({});
  EXPECT_EQ(start.status, 0) << "the start command returns at once";
  ASSERT_TRUE(WaitWorkers(1));
  const Worker w = Workers()[0];
  const pid_t worker = w.pid;
  int watchdog = 0;
  ASSERT_TRUE(WaitPidFile(worker, &watchdog)) << Slurp(File("svcd.pid"));
  EXPECT_EQ(watchdog, w.ppid);
  EXPECT_EQ(ParentOf(worker), watchdog) << "the worker's parent is the watchdog";
  EXPECT_EQ(getsid(worker), watchdog) << "in the session the watchdog leads";
  EXPECT_EQ(getsid(watchdog), watchdog);
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(worker) + "/fd/" + std::to_string(fd)),
              "/dev/null");
  }
  EXPECT_NE(Slurp(start.errPath).find("svcd: started (" + std::to_string(watchdog) + ")\n"),
            std::string::npos);

  EXPECT_TRUE(Cmd({}).err.ends_with("svcd: already running.\n"));
  EXPECT_TRUE(Cmd({"-start"}).err.ends_with("svcd: already running.\n"));
  EXPECT_TRUE(Cmd({"-debug"}).err.ends_with("svcd: already running.\n"));

  Result stop = Cmd({"-stop"});
  EXPECT_TRUE(stop.err.ends_with("svcd is stopped\n")) << stop.err;
  EXPECT_EQ(Reap(watchdog), 0) << "a worker that ends with 0 ends the watchdog";
  EXPECT_TRUE(Gone(worker));
  const std::string log = Log();
  EXPECT_NE(log.find("Started svcd, watchdog on\n"), std::string::npos);
  EXPECT_NE(log.find("Sent signal(SIGTERM) to svcd\n"), std::string::npos);
  EXPECT_NE(log.find("Child " + std::to_string(worker) + " normally terminated. (exit 0)\n"),
            std::string::npos);
  EXPECT_NE(log.find("Normally terminated\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(File("svcd.abn")));
  EXPECT_TRUE(Cmd({"-stop"}).err.ends_with("svcd not found\n"));
}

TEST_F(Daemon, WorkerEndingsAreRecordedAndRestarted) {
  Script("exit255\ncrash\nrestart\nwait\n");
  const long before = static_cast<long>(time(nullptr));
  ASSERT_EQ(Cmd({"-start"}).status, 0);
  const std::regex record(R"(^100 (\d+) (.*)$)");
  std::smatch m;

  ASSERT_TRUE(WaitWorkers(1));
  const pid_t first = Workers()[0].pid;
  std::string abn = WaitAbnormalRecord(first);
  ASSERT_TRUE(std::regex_match(abn, m, record)) << abn;
  EXPECT_GE(std::stol(m[1]), before);
  EXPECT_LE(std::stol(m[1]), static_cast<long>(time(nullptr)));
  EXPECT_EQ(m[2], "Child " + std::to_string(first) +
                      " normally terminated but exit code none-zero.(exit 255)");

  ASSERT_TRUE(WaitWorkers(2));
  const pid_t second = Workers()[1].pid;
  abn = WaitAbnormalRecord(second);
  ASSERT_TRUE(std::regex_match(abn, m, record)) << abn;
  EXPECT_EQ(m[2], "Child " + std::to_string(second) +
                      " abnormally terminated due to signal WTERMSIG(11)");

  ASSERT_TRUE(WaitWorkers(4));
  const std::vector<Worker> workers = Workers();
  EXPECT_EQ(Slurp(File("svcd.abn")), abn) << "a worker killed for RESTART leaves no record";
  EXPECT_FALSE(fs::exists(File("svcd.dog")));
  for (const Worker& w : workers) EXPECT_EQ(w.ppid, workers[0].ppid) << "one watchdog";
  const pid_t worker = workers[3].pid;
  int watchdog = 0;
  ASSERT_TRUE(WaitPidFile(worker, &watchdog)) << Slurp(File("svcd.pid"));
  const std::string third = std::to_string(workers[2].pid);
  const std::string log = Log();
  EXPECT_NE(log.find("+++++ WATCHDOG RESTART++++++ (cpid " + third + ")\n"), std::string::npos);
  EXPECT_NE(log.find("Child " + third + " abnormally terminated due to signal WTERMSIG(9)\n"),
            std::string::npos);
  EXPECT_NE(log.find("Abnormally terminated (signal 9, exit 0)\n"), std::string::npos);
  EXPECT_NE(log.find("Abnormally terminated (signal 11, exit 0)\n"), std::string::npos);
  EXPECT_NE(log.find("Abnormally terminated (signal 0, exit 255)\n"), std::string::npos);

  Result kill = Cmd({"-kill"});
  EXPECT_TRUE(kill.err.ends_with("svcd is killed\n")) << kill.err;
  EXPECT_EQ(Reap(watchdog), 128 + SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return Gone(worker); }, kHangMillis));
  EXPECT_NE(Log().find("Sent signal(SIGKILL) to svcd\n"), std::string::npos);
}

TEST_F(Daemon, StaleRestartRequestDoesNotKillTheNextWorker) {
  Script("restart-exit\nwait\n");
  ASSERT_EQ(Cmd({"-start"}).status, 0);
  ASSERT_TRUE(WaitWorkers(2));
  const std::string first = std::to_string(Workers()[0].pid);
  const Worker next = Workers()[1];
  EXPECT_TRUE(Cmd({"-stop"}).err.ends_with("svcd is stopped\n"));
  EXPECT_EQ(Reap(next.ppid), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Child " + std::to_string(next.pid) + " normally terminated. (exit 0)\n"),
            std::string::npos)
      << log;
  // A worker killed for the stale request would die before it registers, so the service log is
  // what shows it: the first worker may still be seen alive with its own request (and be killed
  // for it), but no other worker is named by a restart or ended by SIGKILL, and exactly two
  // workers have ended.
  const std::regex restart(R"(WATCHDOG RESTART\+{6} \(cpid (\d+)\))");
  // A line of its own, after the time stamp (the abnormal-exit record quotes these texts too).
  const std::regex killed(
      R"(^\S+ \S+ Child (\d+) abnormally terminated due to signal WTERMSIG\(9\)$)");
  const std::regex ended(R"(^\S+ \S+ Child (\d+) (ab)?normally terminated)");
  int restarts = 0;
  int ends = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, restart)) {
      ++restarts;
      EXPECT_EQ(m[1], first) << log;
    }
    if (std::regex_search(line, m, killed)) {
      EXPECT_EQ(m[1], first) << log;
    }
    if (std::regex_search(line, m, ended)) ++ends;
  }
  EXPECT_LE(restarts, 1) << log;
  EXPECT_EQ(ends, 2) << log;
  EXPECT_EQ(Workers().size(), 2u);
}

TEST_F(Daemon, WithoutWatchdogTheSessionLeaderIsTheWorker) {
  ASSERT_EQ(Cmd({"-weini", "USE_WATCHDOG", "0"}).status, 0);
  Script("wait\n");
  ASSERT_EQ(Cmd({"-start"}).status, 0);
  ASSERT_TRUE(WaitWorkers(1));
  const Worker w = Workers()[0];
  EXPECT_EQ(w.sid, w.pid);
  EXPECT_EQ(ParentOf(w.pid), 1) << "the start command has ended; its child is alone";
  EXPECT_EQ(Slurp(File("svcd.pid")), "PPID  -1\nCPID  " + std::to_string(w.pid) + "\n");
  EXPECT_NE(Log().find("Started svcd, watchdog off\n"), std::string::npos);
  EXPECT_TRUE(Cmd({"-stop"}).err.ends_with("svcd is stopped\n"));
  EXPECT_EQ(Reap(w.pid), 0);
}

TEST_F(Daemon, ExitZeroEndsTheService) {
  Script("exit0\n");
  ASSERT_EQ(Cmd({"-start"}).status, 0);
  ASSERT_TRUE(WaitWorkers(1));
  EXPECT_EQ(Reap(Workers()[0].ppid), 0);
  EXPECT_NE(Log().find("Normally terminated\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(File("svcd.abn")));
  EXPECT_EQ(Workers().size(), 1u);
}

TEST_F(Daemon, StopDuringTheRestartDelayEndsTheWatchdog) {
  Script("exit255\n");
  // A restart delay of an hour: only the stop can end the watchdog within the hang bound.
  ASSERT_EQ(Cmd({"-start"}, "3600").status, 0);
  ASSERT_TRUE(WaitWorkers(1));
  const Worker w = Workers()[0];
  WaitAbnormalRecord(w.pid);
  EXPECT_TRUE(Cmd({"-stop"}).err.ends_with("svcd is stopped\n"));
  EXPECT_EQ(Reap(w.ppid), 0) << "the stop cuts the restart delay short";
  EXPECT_EQ(Workers().size(), 1u) << "the worker forked after the stop ends before its Run";
}

TEST_F(Daemon, ShowMakesTheWorkerWriteTheTimingReport) {
  EXPECT_TRUE(Cmd({"-show"}).err.ends_with("svcd not found (-1)\n"));
  Script("wait\n");
  ASSERT_EQ(Cmd({"-start"}).status, 0);
  ASSERT_TRUE(WaitWorkers(1));
  Result show = Cmd({"-show"});
  EXPECT_TRUE(
      show.err.ends_with("Please confirm '-show' option result file. (default:velmar.ft)\n"));
  ASSERT_TRUE(WaitUntil([&] { return !Slurp(File("velmar.ft")).empty(); }, kHangMillis));
  EXPECT_TRUE(Slurp(File("velmar.ft")).starts_with("R|Name                  |Msg"));
  EXPECT_EQ(Cmd({"-stop"}).status, 0);
  EXPECT_EQ(Reap(Workers()[0].ppid), 0);
}

TEST_F(Daemon, UpgradeHandsOverToTheReceivedBuild) {
  Script("upgrade\nwait\n");
  ASSERT_EQ(Cmd({"-start"}).status, 0);
  ASSERT_TRUE(WaitWorkers(1));
  const Worker old = Workers()[0];
  DirWatch programDir(s_.bin());
  ASSERT_TRUE(programDir.ok());
  const std::string upgrade = PlaceUpgrade(0);

  ASSERT_TRUE(WaitWorkers(2)) << Log();
  // The new build takes the program's name in one step: there is no moment without the file.
  EXPECT_EQ(programDir.EventsOf("svcd"), std::vector<std::string>{"moved-to"});
  const Worker fresh = Workers()[1];
  EXPECT_EQ(fresh.version, "2");
  EXPECT_NE(fresh.pid, old.pid);
  EXPECT_NE(fresh.ppid, old.ppid);
  EXPECT_EQ(Reap(old.ppid), 0) << "the old watchdog's process ends after starting the new one";
  EXPECT_EQ(Slurp(program_), Slurp(kAppV2)) << "the program file was replaced";
  EXPECT_FALSE(fs::exists(upgrade));
  EXPECT_FALSE(fs::exists(s_.bin() + "/svcd.new"));
  EXPECT_FALSE(fs::exists(File("svcd.dog")));
  int watchdog = 0;
  ASSERT_TRUE(WaitPidFile(fresh.pid, &watchdog)) << Slurp(File("svcd.pid"));
  EXPECT_EQ(watchdog, fresh.ppid);
  EXPECT_EQ(ExeOf(fresh.pid), program_);
  EXPECT_EQ(ExeOf(fresh.ppid), program_);
  EXPECT_EQ(Cmd({"-v"}).out, "svcd version 2\n");
  const std::string log = Log();
  EXPECT_NE(log.find("Start upgrade\n"), std::string::npos);
  EXPECT_NE(log.find("DoUpgrade Started\n"), std::string::npos);
  EXPECT_EQ(log.find("Upgrade failed"), std::string::npos);
  EXPECT_EQ(Cmd({"-stop"}).status, 0);
  EXPECT_EQ(Reap(fresh.ppid), 0);
}

// An upgrade file that another user owns or may change is never run: the installed program
// starts again under the same watchdog.
class UntrustedUpgrade : public Daemon {
 protected:
  void ExpectRefused(uid_t owner, mode_t mode) {
    Script("upgrade\nwait\n");
    ASSERT_EQ(Cmd({"-start"}).status, 0);
    ASSERT_TRUE(WaitWorkers(1));
    const Worker old = Workers()[0];
    PlaceUpgrade(owner, mode);

    ASSERT_TRUE(WaitWorkers(2));
    const Worker next = Workers()[1];
    EXPECT_EQ(next.version, "1") << "the installed program starts again";
    EXPECT_EQ(next.ppid, old.ppid) << "under the same watchdog";
    EXPECT_NE(Log().find("Upgrade failed \n"), std::string::npos);
    EXPECT_TRUE(Slurp(program_) == Slurp(kApp)) << "the installed program was replaced";
  }
};

TEST_F(UntrustedUpgrade, FileOfAnotherOwnerIsNotRun) { ExpectRefused(65534, 0755); }

// The worker gives the staged files the installed program's mode, so a group-writable program
// file makes the upgrade file group-writable too.
TEST_F(UntrustedUpgrade, FileWritableByTheGroupIsNotRun) {
  ASSERT_EQ(chmod(program_.c_str(), 0775), 0);
  ExpectRefused(0, 0775);
}

}  // namespace

// Runs the tests as process 1 of a new PID namespace when that is possible.
int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || strstr(argv[i], "--gtest_list_tests");
  if (!listing && getenv("SVCTEST_IN_PIDNS") == nullptr && geteuid() == 0 &&
      std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0) {
    setenv("SVCTEST_IN_PIDNS", "1", 1);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> args;
    for (const char* a : {"unshare", "--pid", "--fork", "--mount-proc"}) {
      args.push_back(const_cast<char*>(a));
    }
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
