// Finding processes by name: /proc parsing against real child processes, and the rule that only
// processes running this very program file are signalled.
#include "procname.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/scratch_dir.h"
#include "testutil/bounded.h"

namespace {

// A child that runs until killed. Forked children keep this test program as their executable;
// exec'd ones run another program under a chosen argv[0].
class Child {
 public:
  // Forks a copy of this process whose command name becomes comm.
  static Child Forked(const char* comm) {
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_NAME, comm);
      char c = 'r';
      (void)!write(ready[1], &c, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    return Child(pid);
  }
  // Runs /bin/sleep with argv[0] set to argv0; returns once the exec has happened.
  static Child Execed(const char* argv0) {
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sleep", argv0, "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 0) << "end of file once exec closed the pipe";
    close(ready[0]);
    return Child(pid);
  }
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ~Child() { Reap(); }
  pid_t pid() const { return pid_; }
  // Waits until the child has ended but leaves it unreaped (a zombie).
  void WaitZombie() const {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void Forget() { pid_ = -1; }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  void Reap() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_;
};

std::string UniqueName(const char* stem) {
  return std::string(stem) + std::to_string(getpid() % 100000);
}

TEST(CmdlineText, PrintableTable) {
  struct Case {
    std::string raw;
    const char* text;
  } cases[] = {
      {std::string("/opt/agent/agent\0-start\0", 24), "/opt/agent/agent -start"},
      {std::string("a\rb\nc\0", 6), "a?b?c"},
      {std::string("x\0\0y\0", 5), "x"},
      {std::string("agent \t\0", 8), "agent"},
      {std::string("\x01"
                   "a\x02\x03"
                   "b",
                   5),
       " a\x02 b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeCmdlinePrintable(c.raw), c.text);
}

TEST(CmdlineText, BaseNameTable) {
  struct Case {
    const char* text;
    const char* base;
  } cases[] = {
      {"/opt/agent/agent -start", "agent"},
      {"agent -start", "agent"},
      {"agent", "agent"},
      {"/opt/x/agent -c /etc/foo", "foo"},
      {"less /opt/x/velmar-agent", "velmar-agent"},
      {"C:\\bin\\agent -v", "agent"},
      {"/opt/x/", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CmdlineBaseName(c.text), c.base) << c.text;
}

TEST(ProcStat, NameIsReadUpToTheLastParenthesis) {
  Child child = Child::Forked("a) b (c");
  ProcStatHead head;
  ASSERT_TRUE(ReadProcStatHead(child.pid(), &head));
  EXPECT_EQ(head.pid, child.pid());
  EXPECT_EQ(head.name, "a) b (c");
  // The child may not have reached its pause yet.
  EXPECT_TRUE(head.state == 'S' || head.state == 'R') << head.state;
  EXPECT_EQ(ProcessNameMatches("a) b (c", child.pid()), 1);
}

TEST(ProcessNameMatches, CommandNameAndCommandLine) {
  std::string name = UniqueName("pn");
  Child forked = Child::Forked(name.c_str());
  EXPECT_EQ(ProcessNameMatches(name.c_str(), forked.pid()), 1);
  EXPECT_EQ(ProcessNameMatches("other", forked.pid()), -1);
  EXPECT_EQ(ProcessNameMatches("", forked.pid()), -1);
  EXPECT_EQ(ProcessNameMatches(name.c_str(), 0), -1);

  std::string argv0 = "/some/dir/" + name + "x";
  Child execed = Child::Execed(argv0.c_str());
  EXPECT_EQ(ProcessNameMatches((name + "x").c_str(), execed.pid()), 1)
      << "command name is sleep; the command line's base name matches";
}

TEST(IsProcessAlive, LiveZombieOwnAndForeignImage) {
  std::string name = UniqueName("pa");
  Child child = Child::Forked(name.c_str());
  EXPECT_EQ(IsProcessAlive(name.c_str(), child.pid()), 1);
  EXPECT_TRUE(IsSameProgramImage(child.pid()));
  EXPECT_EQ(IsProcessAlive(name.c_str(), getpid()), 0) << "the own pid never counts";

  kill(child.pid(), SIGTERM);
  child.WaitZombie();
  EXPECT_EQ(IsProcessAlive(name.c_str(), child.pid()), 0) << "a zombie counts as ended";

  std::string viewer = UniqueName("pv");
  Child other = Child::Execed(("/opt/x/" + viewer).c_str());
  EXPECT_EQ(ProcessNameMatches(viewer.c_str(), other.pid()), 1);
  EXPECT_FALSE(IsSameProgramImage(other.pid()));
  EXPECT_EQ(IsProcessAlive(viewer.c_str(), other.pid()), 0)
      << "a process that runs another program file is not ours";
}

// A process whose state reads "zombie" has ended, whatever its name and program file say. The
// kernel itself hides a zombie's program file, so a child in a mount namespace of its own lays
// a stand-in /proc entry over a live process: its own name and program file, state Z.
TEST(IsProcessAlive, StateZombieAloneCountsAsEnded) {
  std::string name = UniqueName("pz");
  Child live = Child::Forked(name.c_str());
  ScratchDir fake;
  ASSERT_TRUE(fake.ok());
  const std::string pid = std::to_string(live.pid());
  ASSERT_TRUE(fake.WriteFile("stat", pid + " (" + name + ") Z 1 1 1 0 -1 4194560 0 0 0 0\n"));
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  ASSERT_EQ(symlink(exe, (fake / "exe").c_str()), 0);

  const pid_t checker = fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(100);
    }
    const int before = IsProcessAlive(name.c_str(), live.pid());
    if (mount(fake.path().c_str(), ("/proc/" + pid).c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(100);
    }
    _exit(before * 10 + IsProcessAlive(name.c_str(), live.pid()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(checker, &status, 0), checker);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "needs root to lay a stand-in /proc entry";
  EXPECT_EQ(WEXITSTATUS(status) / 10, 1) << "the live process counts as alive";
  EXPECT_EQ(WEXITSTATUS(status) % 10, 0) << "the same process shown as a zombie counts as ended";
}

TEST(SignalProcessesByName, CountsSignalsAndSkipsForeignImages) {
  std::string name = UniqueName("ps");
  Child a = Child::Forked(name.c_str());
  Child b = Child::Forked(name.c_str());
  Child foreign = Child::Execed(("/opt/x/" + name).c_str());

  EXPECT_EQ(SignalProcessesByName(name.c_str(), -1), 2);
  pid_t last = SignalProcessesByName(name.c_str(), SIGTERM);
  EXPECT_TRUE(last == a.pid() || last == b.pid());
  // The children pause until a signal ends them, so one left out keeps its wait from returning.
  for (Child* c : {&a, &b}) {
    int status = 0;
    pid_t reaped = -1;
    testutil::ReturnsWithin(
        "waitpid on child " + std::to_string(c->pid()) + " sent SIGTERM",
        [&] { reaped = waitpid(c->pid(), &status, 0); },
        [&] {
          if (c->pid() > 0) kill(c->pid(), SIGKILL);
        });
    ASSERT_EQ(reaped, c->pid());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    c->Forget();
  }
  EXPECT_EQ(kill(foreign.pid(), 0), 0) << "the foreign process was left alone";
  EXPECT_EQ(SignalProcessesByName(name.c_str(), SIGTERM), -1);
  EXPECT_EQ(SignalByName(name.c_str(), SIGTERM), -1);
  EXPECT_EQ(SignalProcessesByName("", -1), 0);
}

}  // namespace
