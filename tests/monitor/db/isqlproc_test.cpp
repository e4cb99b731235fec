// The isql child process: what it inherits, how its output arrives, and the time limit.
#include "isqlproc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmdmode.h"
#include "monitor/fake_isql.h"
#include "testutil/stdinpipe.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const sIsqlLogin kLogin{"127.0.0.1", "agent", "secret"};

std::vector<std::string> ReadAll(CIsqlProcess& isql) {
  std::vector<std::string> lines;
  std::string line;
  while (isql.ReadLine(&line) == 1) lines.push_back(line);
  return lines;
}

// Restores the limit, the SIGPIPE action and the thread's signal mask at the end of a test.
class IsqlProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    sigaction(SIGPIPE, nullptr, &old_pipe_);
    sigaction(SIGCHLD, nullptr, &old_child_);
    pthread_sigmask(SIG_SETMASK, nullptr, &old_mask_);
  }
  void TearDown() override {
    SetIsqlTimeLimit(std::chrono::seconds(300));
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    sigaction(SIGCHLD, &old_child_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  struct sigaction old_pipe_ {};
  struct sigaction old_child_ {};
  sigset_t old_mask_{};
};

// Reports, as "name value" lines, what the child was started with. Perl (part of every Debian
// system) changes neither the signal mask nor the signal actions at start, as a shell might.
constexpr char kReportingIsql[] =
    "#!/usr/bin/perl\n"
    "open(my $st, '<', '/proc/self/status');\n"
    "while (<$st>) { print \"$1 $2\\n\" if /^(SigBlk|SigIgn):\\s*(\\S+)/; }\n"
    "print 'stdin ', readlink('/proc/self/fd/0'), \"\\n\";\n"
    "print 'leak ', (-e \"/proc/self/fd/$ENV{LEAK_FD}\" ? 'open' : 'closed'), \"\\n\";\n"
    "print 'pgrp ', getpgrp(), \"\\n\";\n"
    "print 'argc ', scalar(@ARGV), \"\\n\";\n"
    "print 'no line end';\n";

TEST_F(IsqlProcess, ChildStartsClean) {
  FakeIsqlDir dir(kReportingIsql);
  ASSERT_TRUE(dir.ready());
  // The test's own standard input is a pipe, not the /dev/null that ctest gives it, so that a
  // child inheriting it shows.
  auto stdinPipe = std::make_unique<testutil::StdinFromPipe>();
  ASSERT_TRUE(stdinPipe->ok());
  // The agent ignores SIGPIPE and its threads block signals; a descriptor without
  // close-on-exec must not reach the child either.
  signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  const int leak = fcntl(null, F_DUPFD, 100);  // without close-on-exec
  close(null);
  ASSERT_GE(leak, 100);
  setenv("LEAK_FD", std::to_string(leak).c_str(), 1);

  CIsqlProcess isql;
  ASSERT_EQ(isql.Start(kLogin, "/nonexistent.sql"), 1);
  stdinPipe.reset();
  const pid_t pid = isql.GetPid();
  const std::vector<std::string> lines = ReadAll(isql);
  const int status = isql.Finish();
  close(leak);
  unsetenv("LEAK_FD");

  std::map<std::string, std::string> report;
  for (const std::string& line : lines) {
    const size_t blank = line.find(' ');
    report[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  EXPECT_EQ(report["stdin"], "/dev/null");
  EXPECT_EQ(report["leak"], "closed");
  EXPECT_EQ(report["SigBlk"], "0000000000000000");
  EXPECT_EQ(std::stoull(report["SigIgn"], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(report["pgrp"], std::to_string(pid));  // a process group of its own
  EXPECT_EQ(report["argc"], "8");
  EXPECT_EQ(lines.back(), "no line end");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(isql.Finish(), status);  // a second call changes nothing
}

TEST_F(IsqlProcess, LongLinesArriveInPieces) {
  FakeIsqlDir dir;
  ASSERT_TRUE(dir.ready());
  const std::string tail(4464, 'b');
  ASSERT_TRUE(
      dir.WriteFile("out.txt", std::string(CIsqlProcess::kMaxLine, 'a') + tail + "\n\nexactly\n"));
  CIsqlProcess isql;
  ASSERT_EQ(isql.Start(kLogin, (dir / "out.txt").c_str()), 1);
  const std::vector<std::string> lines = ReadAll(isql);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string(CIsqlProcess::kMaxLine, 'a'));
  EXPECT_EQ(lines[1], tail);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "exactly");
}

TEST_F(IsqlProcess, ToolMissingFromPath) {
  FakeIsqlDir dir;
  ASSERT_TRUE(dir.ready());
  const std::string path = getenv("PATH");
  setenv("PATH", (dir / "empty").c_str(), 1);
  CIsqlProcess isql;
  errno = 0;
  EXPECT_EQ(isql.Start(kLogin, "x.sql"), 0);
  EXPECT_EQ(errno, ENOENT);
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(isql.Finish(), -1);
}

TEST_F(IsqlProcess, StoppingEarlyEndsAWritingChild) {
  FakeIsqlDir dir("#!/bin/sh\nexec yes 'row|^$'\n");
  ASSERT_TRUE(dir.ready());
  signal(SIGPIPE, SIG_IGN);
  SetIsqlTimeLimit(std::chrono::seconds(20));
  CIsqlProcess isql;
  ASSERT_EQ(isql.Start(kLogin, "x.sql"), 1);
  std::string line;
  ASSERT_EQ(isql.ReadLine(&line), 1);
  EXPECT_EQ(line, "row|^$");
  const auto begin = steady_clock::now();
  const int status = isql.Finish();
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_FALSE(isql.TimedOut());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
}

std::atomic<int> g_childSignals{0};

TEST_F(IsqlProcess, ExitStatusSurvivesAChildSignalHandler) {
  FakeIsqlDir dir("#!/bin/sh\necho 'a|^$'\nsleep 0.1\nexit 3\n");
  ASSERT_TRUE(dir.ready());
  // Like the service frame's handler: it only notes the signal. Without SA_RESTART the pipe
  // read, the pauses and the wait see EINTR and must go on.
  struct sigaction note {};
  note.sa_handler = [](int) { g_childSignals = 1; };
  sigemptyset(&note.sa_mask);
  sigaction(SIGCHLD, &note, nullptr);
  CIsqlProcess isql;
  ASSERT_EQ(isql.Start(kLogin, "x.sql"), 1);
  EXPECT_EQ(ReadAll(isql), (std::vector<std::string>{"a|^$"}));
  const int status = isql.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_EQ(g_childSignals.load(), 1);
}

// True when the process is gone or only a zombie waiting for its new parent.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

TEST_F(IsqlProcess, HangingToolIsKilledWithItsChildrenAtTheLimit) {
  FakeIsqlDir dir(
      "#!/bin/sh\n"
      "echo 'first|^row|^$'\n"
      "sleep 30 &\n"
      "echo $! > \"$SLEEPER_PID\"\n"
      "wait\n");
  ASSERT_TRUE(dir.ready());
  setenv("SLEEPER_PID", (dir / "sleeper.pid").c_str(), 1);
  ASSERT_TRUE(dir.WriteSql("velmar_hang.sql", "SELECT 1;\n"));
  SetIsqlTimeLimit(milliseconds(300));

  std::vector<CmdFields> rows;
  const auto begin = steady_clock::now();
  const int result = RunCmdModeSql(dir.Env(), "velmar_hang.sql", "HANG", "Gathering.log", 2,
                                   [&rows](const CmdFields& f) {
                                     rows.push_back(f);
                                     return true;
                                   });
  const auto elapsed = steady_clock::now() - begin;
  unsetenv("SLEEPER_PID");

  EXPECT_EQ(result, kCmdNotRun);
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(rows, (std::vector<CmdFields>{{"first", "row"}}));
  EXPECT_NE(dir.Log("Gathering.log")
                .find("|E| HANG error popen timeout[300 ms] killed path[" + dir.path() +
                      "/cmdmode_sql/velmar_hang.sql]\n"),
            std::string::npos)
      << dir.Log("Gathering.log");

  std::ifstream in(dir / "sleeper.pid");
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper);
  for (int i = 0; i < 200 && !Ended(sleeper); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(Ended(sleeper));
}

// A stop while the tool hangs after its first row: the run ends at once with the rows it had,
// the tool's whole group is killed, and the 300-second limit plays no part.
TEST_F(IsqlProcess, StopKillsAHangingToolWithItsChildren) {
  FakeIsqlDir dir(
      "#!/bin/sh\n"
      "sleep 30 &\n"
      "echo $! > \"$SLEEPER_PID\"\n"
      "echo 'first|^row|^$'\n"
      "wait\n");
  ASSERT_TRUE(dir.ready());
  setenv("SLEEPER_PID", (dir / "sleeper.pid").c_str(), 1);
  ASSERT_TRUE(dir.WriteSql("velmar_hang.sql", "SELECT 1;\n"));

  bool stopping = false;
  sCmdModeEnv env = dir.Env();
  env.stopping = [&stopping] { return stopping; };
  std::vector<CmdFields> rows;
  // The stop arrives while the first row is handled: the tool is then waiting on its sleeper.
  const int result =
      RunCmdModeSql(env, "velmar_hang.sql", "HANG", "Gathering.log", 2, [&](const CmdFields& f) {
        rows.push_back(f);
        stopping = true;
        return true;
      });
  unsetenv("SLEEPER_PID");

  EXPECT_EQ(result, kCmdNotRun);
  EXPECT_EQ(rows, (std::vector<CmdFields>{{"first", "row"}}));
  const std::string log = dir.Log("Gathering.log");
  EXPECT_NE(log.find("|W| HANG isql killed, the agent is stopping path[" + dir.path() +
                     "/cmdmode_sql/velmar_hang.sql]\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("timeout"), std::string::npos) << log;
  std::ifstream in(dir / "sleeper.pid");
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper);
  for (int i = 0; i < 200 && !Ended(sleeper); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(Ended(sleeper));
}

// A tool that closed its output but does not exit: the wait for it ends at the stop too.
TEST_F(IsqlProcess, StopEndsTheWaitForAToolThatClosedItsOutput) {
  FakeIsqlDir dir("#!/bin/sh\nexec >&-\nexec sleep 30\n");
  ASSERT_TRUE(dir.ready());
  std::atomic<bool> stopping{false};
  CIsqlProcess isql;
  isql.WatchStop([&stopping] { return stopping.load(); });
  ASSERT_EQ(isql.Start(kLogin, "x.sql"), 1);
  EXPECT_TRUE(ReadAll(isql).empty());
  stopping = true;
  const int status = isql.Finish();
  EXPECT_TRUE(isql.Stopped());
  EXPECT_FALSE(isql.TimedOut());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Once the agent is stopping a collector's run does not start the tool at all.
TEST_F(IsqlProcess, NoRunOnceTheAgentIsStopping) {
  FakeIsqlDir dir("#!/bin/sh\n: > \"$RAN_MARK\"\necho 'a|^b|^$'\n");
  ASSERT_TRUE(dir.ready());
  setenv("RAN_MARK", (dir / "ran").c_str(), 1);
  ASSERT_TRUE(dir.WriteSql("velmar_x.sql", "SELECT 1;\n"));
  sCmdModeEnv env = dir.Env();
  env.stopping = [] { return true; };
  int rows = 0;
  const int result = RunCmdModeSql(env, "velmar_x.sql", "X", "Gathering.log", 2,
                                   [&rows](const CmdFields&) { return ++rows > 0; });
  unsetenv("RAN_MARK");
  EXPECT_EQ(result, kCmdNotRun);
  EXPECT_EQ(rows, 0);
  EXPECT_FALSE(std::ifstream(dir / "ran").good());
  const std::string log = dir.Log("Gathering.log");
  EXPECT_NE(log.find("|W| X isql not run, the agent is stopping path["), std::string::npos) << log;
  EXPECT_EQ(log.find("Popen buf["), std::string::npos) << log;
}

}  // namespace
