// Tests of the logged command runner with a real shell: reading and feeding commands, failing
// commands, a command that outlives its reader, the exclusion check, and the log ("mypopen.log")
// that never shows a password.
#include "mypopen.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "oslib/logcapture.h"
#include "svcapp.h"
#include "vlog.h"

// Passed to posix_spawnp so that the foreign child gets this process's environment.
extern char** environ;

namespace {

// Where a fork's child handler reports that code of this process ran in a forked child: the
// runner's children must start by spawning, so that nothing but the descriptor set-up and the
// exec runs between fork and exec.
std::atomic<int> g_nForkReportFd{-1};

// Fork handler that writes one byte to the report pipe in every child made by fork while it is
// registered. A child started without running the process's fork handlers writes nothing.
void ReportForkedChild() {
  // The descriptor is read once. It is -1 except inside the test that arms it, so children started
  // by other tests write nothing.
  const int fd = g_nForkReportFd.load();
  if (fd >= 0) (void)!write(fd, "F", 1);
}

class MyPopenTestBase : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.ok());
    // Trace level, so that every runner message reaches mypopen.log and the log assertions can see
    // it.
    GetLogger()->SetLevel(VLOG_TRACE);
  }

  // Rereads mypopen.log on each call, so messages written after an earlier call are included.
  std::string Log() const { return log_.File("mypopen.log"); }

  // A fifo the command writes to once it has reached a point; Ready waits (bounded) for it.
  std::string MakeFifo(const char* name) const {
    const std::string path = log_ / name;
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  static std::string Ready(const std::string& fifo) {
    // Opening non-blocking lets the open succeed before any writer exists. Reading stops at the
    // first newline, at end of input, or after 60 seconds of poll without data, and returns
    // whatever was read. If the fifo cannot be opened, the result is empty.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 60000) == 1) {
      char buf[64];
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.find('\n') != std::string::npos) break;
    }
    close(fd);
    return text;
  }

  // Counts the entries of /proc/self/fd. The directory iterator's own descriptor is counted each
  // time, so it cancels out when two counts are compared.
  static int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++count;
    }
    return count;
  }

  // Signal 0 only checks that the pid can be signalled; an unreaped zombie still counts as alive.
  static bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

  // Kills and then reaps, so the child does not outlive the test as a zombie.
  static void KillAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  LogCapture log_;
};

using MyPopenRun = MyPopenTestBase;

// While a stream is open, a second Open returns that same stream and OpenP returns null, which is
// logged as "Open Exist". At the end of output ReadLine empties the buffer, GetLineCount counts
// the lines read, and a Close with nothing open returns 0.
TEST_F(MyPopenRun, ReadModeGivesEveryLineAndLogsOpenAndClose) {
  MyPopen popen;
  FILE* stream = popen.Open("echo one; echo two", "r");
  ASSERT_NE(stream, nullptr);
  // A second open while the stream is open starts nothing and returns the open stream.
  EXPECT_EQ(popen.Open("echo three", "r"), stream);
  EXPECT_EQ(popen.OpenP("echo four", "r"), nullptr);

  char line[64];
  ASSERT_NE(popen.ReadLine(line, sizeof(line)), nullptr);
  EXPECT_STREQ(line, "one\n");
  ASSERT_NE(popen.ReadLine(line, sizeof(line)), nullptr);
  EXPECT_STREQ(line, "two\n");
  EXPECT_EQ(popen.ReadLine(line, sizeof(line)), nullptr);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(popen.GetLineCount(), 2);
  EXPECT_EQ(popen.Close(), 0);
  EXPECT_EQ(popen.Close(), 0);  // nothing open
  EXPECT_EQ(popen.ReadLine(line, sizeof(line)), nullptr);

  const std::string log = Log();
  EXPECT_NE(log.find("[POPEN] CMD  OPEN [r] Success\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[OPENP] Open Exist.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[CLOSE] CMD  CLOSE [0] ELAPSED ["), std::string::npos) << log;
  EXPECT_NE(log.find("Count [2]\n"), std::string::npos) << log;
}

// Open escapes both kinds of quote so that the shell prints them literally. The words are then no
// longer quoted, so runs of spaces collapse to one. OpenPlain hands the text over unchanged, so 'a
// b' keeps both spaces.
TEST_F(MyPopenRun, QuotesAreEscapedByOpenOnly) {
  const struct {
    bool plain;
    const char* command;
    const char* output;
  } kCases[] = {
      {false, "echo it's", "it's\n"},
      {false, "echo \"a  b\"", "\"a b\"\n"},
      {false, "echo a  b", "a b\n"},
      {true, "echo 'a  b'", "a  b\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    MyPopen popen;
    ASSERT_NE(c.plain ? popen.OpenPlain(c.command, "r") : popen.Open(c.command, "r"), nullptr);
    char line[64];
    ASSERT_NE(popen.ReadLine(line, sizeof(line)), nullptr);
    EXPECT_STREQ(line, c.output);
    EXPECT_EQ(popen.Close(), 0);
  }
}

TEST_F(MyPopenRun, WriteModeFeedsTheCommand) {
  const std::string out = log_ / "fed.txt";
  MyPopen popen;
  // In write mode Close waits for cat to finish, which is why the file already holds both lines
  // when it is read right after.
  FILE* stream = popen.Open(("cat > " + out).c_str(), "w");
  ASSERT_NE(stream, nullptr);
  fputs("alpha\n", stream);
  fputs("beta\n", stream);
  EXPECT_EQ(popen.Close(), 0);
  EXPECT_EQ(LogCapture::Read(out), "alpha\nbeta\n");

  // The forked variant: Close does not wait, so the command says when it is done.
  const std::string fifo = MakeFifo("fed.fifo");
  const std::string outP = log_ / "fedp.txt";
  // The echo to the fifo runs only after cat sees end of input, which comes once the stream has
  // been closed.
  FILE* streamP = popen.OpenP(("cat > " + outP + "; echo done > " + fifo).c_str(), "w");
  ASSERT_NE(streamP, nullptr);
  fputs("gamma\n", streamP);
  const pid_t pid = popen.GetPid();
  const int closed = popen.Close();
  EXPECT_EQ(Ready(fifo), "done\n");
  EXPECT_EQ(LogCapture::Read(outP), "gamma\n");
  if (closed != 0) popen.ClosePS(nullptr, pid);  // still running when it was closed
}

// Close returns the raw wait status, which is checked with the wait macros. A command the shell
// cannot find gives exit code 127, and "kill -9 $$" ends the shell itself. The status is also
// logged inside "CLOSE [...]".
TEST_F(MyPopenRun, FailingCommandsGiveTheirWaitStatus) {
  const struct {
    const char* command;
    int exitCode;  // -1: ended by SIGKILL
  } kCases[] = {
      {"exit 3", 3},
      {"/nonexistent/velmar-program", 127},
      {"echo partial; exit 1", 1},
      {"kill -9 $$", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    MyPopen popen;
    ASSERT_NE(popen.Open(c.command, "r"), nullptr);
    char line[64];
    while (popen.ReadLine(line, sizeof(line)) != nullptr) {
    }
    const int status = popen.Close();
    if (c.exitCode >= 0) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
    EXPECT_NE(Log().find("CLOSE [" + std::to_string(status) + "]"), std::string::npos);
  }

  MyPopen popen;
  // An invalid mode fails with EINVAL, logged as its text and number. A null command fails OpenP
  // before anything starts.
  EXPECT_EQ(popen.Open("echo x", "x"), nullptr);
  EXPECT_NE(Log().find("[COMMAND] CMD  OPEN [x] Error [Invalid argument:22] Failed\n"),
            std::string::npos);
  EXPECT_EQ(popen.OpenP(nullptr, "r"), nullptr);
  EXPECT_NE(Log().find("Open((null), r) Option fail.\n"), std::string::npos);
}

// The order matters here. Ready proves the child has printed its line and is about to exit. GetP
// with a last argument of 1 reads "last", and poll waits for the end of output. GetP with 0 then
// finds nothing, reaps the child and returns 0.
TEST_F(MyPopenRun, ForkedCommandThatEndedIsReapedByCloseP) {
  const std::string fifo = MakeFifo("ended.fifo");
  MyPopen popen;
  FILE* stream = popen.OpenP(("echo last; echo ready > " + fifo + "; exit 4").c_str(), "r");
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(Ready(fifo), "ready\n");
  char line[64];
  EXPECT_EQ(popen.GetP(line, sizeof(line), 1), 1);
  EXPECT_STREQ(line, "last\n");
  // The output ends with the child.
  pollfd p{fileno(stream), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  // The child has ended: GetP stops waiting as soon as it has reaped it.
  EXPECT_EQ(popen.GetP(line, sizeof(line), 0), 0);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(popen.CloseP(), 0);
  EXPECT_EQ(popen.GetPid(), 0);
  const std::string log = Log();
  // Worked number: exit code 4 shifted left by 8 is the wait status 1024.
  EXPECT_NE(log.find("WEXITSTAUS(1024)=4"), std::string::npos) << log;
  EXPECT_NE(log.find("[GETP] message get successed.\n"), std::string::npos) << log;
  EXPECT_EQ(popen.CloseP(), 0);
  EXPECT_NE(Log().find("[CLOSEP] PID is zero.\n"), std::string::npos);
}

// GetP reads through a non-blocking duplicate of the pipe, which adds one descriptor. CloseP on a
// child that is still running returns its pid and drops both the pipe and the duplicate, leaving
// opened - 1.
TEST_F(MyPopenRun, GetPReadsThroughADuplicateDescriptor) {
  const std::string fifo = MakeFifo("dup.fifo");
  MyPopen popen;
  ASSERT_NE(popen.OpenP(("echo line; echo ready > " + fifo + "; exec sleep 60").c_str(), "r"),
            nullptr);
  ASSERT_EQ(Ready(fifo), "ready\n");
  const int opened = OpenDescriptors();  // the pipe and the open log file included
  char line[64];
  EXPECT_EQ(popen.GetP(line, sizeof(line), 1), 1);
  EXPECT_STREQ(line, "line\n");
  // The non-blocking stream has a descriptor of its own.
  EXPECT_EQ(OpenDescriptors(), opened + 1);
  const pid_t pid = popen.GetPid();
  EXPECT_EQ(popen.CloseP(), pid);
  EXPECT_EQ(OpenDescriptors(), opened - 1);
  // The child survived CloseP, so ClosePS ends it and returns a status showing a signal.
  EXPECT_TRUE(WIFSIGNALED(popen.ClosePS(nullptr, pid)));
}

// Close on a forked stream returns the pid at once, without waiting. The running child is logged,
// then killed with SIGKILL and reaped by ClosePS, after which waitpid no longer knows the pid.
TEST_F(MyPopenRun, CloseOfAForkedStreamDoesNotWait) {
  const std::string fifo = MakeFifo("close.fifo");
  MyPopen popen;
  ASSERT_NE(popen.OpenP(("echo ready > " + fifo + "; exec sleep 60").c_str(), "r"), nullptr);
  ASSERT_EQ(Ready(fifo), "ready\n");
  const pid_t pid = popen.GetPid();
  EXPECT_EQ(popen.Close(), pid);
  EXPECT_TRUE(Alive(pid));
  EXPECT_NE(Log().find("[CLOSEP] Child Process pid(" + std::to_string(pid) + ") is running.\n"),
            std::string::npos);
  const int status = popen.ClosePS(nullptr, pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Reaped: the pid is no child of the process any more.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

// While the runner object lives, its running child stays its own. Destroying the runner hands the
// pid to the service frame's list of unwaited children without killing or reaping it.
TEST_F(MyPopenRun, ACommandThatOutlivesItsReaderGoesToTheServiceFrame) {
  CSvcApp app;
  const std::string fifo = MakeFifo("outlive.fifo");
  pid_t pid = 0;
  {
    MyPopen popen;
    ASSERT_NE(popen.OpenP(("echo ready > " + fifo + "; exec sleep 60").c_str(), "r"), nullptr);
    ASSERT_EQ(Ready(fifo), "ready\n");
    pid = popen.GetPid();
    EXPECT_EQ(popen.CloseP(), pid);
    EXPECT_FALSE(app.HasUnwaitedChild(pid));  // still this object's, ClosePS may end it
  }
  EXPECT_TRUE(app.HasUnwaitedChild(pid));
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);  // not reaped by anybody yet
  KillAndReap(pid);
}

// ClosePS returns 0 for zero, 1, -1, a negated pid and a pid this runner did not start. The
// foreign sleep stays alive and unreaped, and the zero pid is logged.
TEST_F(MyPopenRun, ClosePSActsOnlyOnItsOwnChildren) {
  pid_t foreign = 0;
  char sleepArg[] = "60";
  char sleepName[] = "sleep";
  char* argv[] = {sleepName, sleepArg, nullptr};
  ASSERT_EQ(posix_spawnp(&foreign, "sleep", nullptr, nullptr, argv, environ), 0);

  MyPopen popen;
  for (pid_t pid : {0, 1, -1, -foreign, foreign}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(popen.ClosePS(nullptr, pid), 0);
  }
  EXPECT_TRUE(Alive(foreign));
  EXPECT_EQ(waitpid(foreign, nullptr, WNOHANG), 0);
  EXPECT_NE(Log().find("[CLOSEPS] targetPID is zero.\n"), std::string::npos);
  KillAndReap(foreign);
}

// The argument after -p is replaced by **** in the open, fork and exclusion messages, including a
// script line quoted in an exclusion message. CheckExclusion returns 1 to allow a command.
TEST_F(MyPopenRun, APasswordInTheCommandNeverReachesTheLog) {
  const char* command = "/bin/echo hello -p s3cr3t -f file";
  {
    MyPopen popen;
    EXPECT_EQ(CheckExclusion(&popen, command, 0, ""), 1);
    ASSERT_NE(popen.Open(command, "r"), nullptr);
    popen.Close();
    ASSERT_NE(popen.OpenP(command, "r"), nullptr);
    popen.CloseP();
    EXPECT_EQ(popen.Open(command, "bad"), nullptr);
  }
  const TestDir scripts;
  const std::string script = scripts.Write("tool.sh", "#!/bin/sh\nisql -u sys -p s3cr3t\n");
  // The script contains the word isql and the pattern is "isql", so the command is refused with 0
  // and the offending line is logged masked.
  EXPECT_EQ(CheckExclusion(nullptr, (script + " -p s3cr3t").c_str(), 0, "isql"), 0);

  const std::string all = log_.All();
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos) << all;
  EXPECT_NE(all.find("CMD /bin/echo hello -p **** -f file OPEN [r] Success"), std::string::npos)
      << all;
  EXPECT_NE(all.find("Open Cmd(/bin/echo hello -p **** -f file) fork succ["), std::string::npos)
      << all;
  EXPECT_NE(all.find("No execute this commad >> isql -u sys -p ****"), std::string::npos) << all;
}

TEST_F(MyPopenRun, ChildrenStartWithoutRunningCodeOfTheProcess) {
  // Static, because fork handlers cannot be removed; registering once per process keeps repeated
  // runs of the test from adding more of them.
  static const int registered = pthread_atfork(nullptr, nullptr, ReportForkedChild);
  ASSERT_EQ(registered, 0);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
  g_nForkReportFd.store(report[1]);
  {
    MyPopen popen;
    ASSERT_NE(popen.OpenP("exit 0", "r"), nullptr);
    popen.ClosePS(nullptr, popen.GetPid());
    ASSERT_NE(popen.Open("echo piped", "r"), nullptr);
    popen.Close();
  }
  // Disarmed before the write end is closed, so no later fork writes to a closed or reused
  // descriptor.
  g_nForkReportFd.store(-1);
  close(report[1]);
  char byte;
  // With the only write end closed, an empty pipe reads 0. A byte here means some child ran the
  // handler.
  EXPECT_EQ(read(report[0], &byte, 1), 0) << "a child ran the fork handlers";
  close(report[0]);
}

using MyPopenExclusion = MyPopenTestBase;

// CheckExclusion takes the script from the command after a leading VAR=value and after single or
// double quotes. It refuses with 0 when any line of the script matches the pattern regardless of
// case, as "RM -RF" matches "rm -rf". An empty or null pattern allows the command, and a missing
// script is refused.
TEST_F(MyPopenExclusion, RefusesAScriptWithAForbiddenLine) {
  const std::string bad = log_.Write("bin/bad.sh", "#!/bin/sh\necho start\nRM -RF /tmp/x\n");
  const std::string clean = log_.Write("bin/clean.sh", "#!/bin/sh\necho start\n");
  const char* pattern = "rm -rf|reboot|shutdown|mv";
  const struct {
    std::string command;
    const char* pattern;
    int result;
  } kCases[] = {
      {"LANG=C " + bad + " arg", pattern, 0},
      {"LANG=C " + clean + " arg", pattern, 1},
      {bad + " arg 'more'", pattern, 0},
      {"'" + bad + "' arg", pattern, 0},
      {"\"" + bad + "\" arg", pattern, 0},
      {bad + " arg", "", 1},
      {bad + " arg", nullptr, 1},
      {bad + " arg", "shutdown", 1},
      {log_ / "bin/missing.sh arg", pattern, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(CheckExclusion(nullptr, c.command.c_str(), 0, c.pattern), c.result);
  }
  EXPECT_NE(Log().find("[EXCUTE] Setting AgentConf : shellexec is [rm -rf|reboot|shutdown|mv]\n"),
            std::string::npos);
}

TEST_F(MyPopenExclusion, MarksInheritableDescriptorsCloseOnExec) {
  // A duplicate of stderr is inherited by children until CheckExclusion marks it close-on-exec,
  // which the check below requires.
  const int fd = dup(STDERR_FILENO);
  ASSERT_GE(fd, 3);
  ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  CheckExclusion(nullptr, "/bin/true", 0, nullptr);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
}

// MatchShellExec uses alternatives without regard to case, and ^ and $ anchor at line ends inside
// multi-line text. A pattern that does not compile gives 0, and the refusal text goes to stdout
// only when there is a match.
TEST(MyPopenMatch, MatchTable) {
  const struct {
    const char* text;
    const char* pattern;
    int result;
  } kCases[] = {
      {"rm -rf /data\n", "rm -rf|reboot", 1},
      {"sudo REBOOT now", "rm -rf|reboot", 1},
      {"ls -l\n", "rm -rf|reboot", 0},
      {"echo a\nreboot\n", "^reboot$", 1},
      {"anything", "(", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(MatchShellExec(c.text, c.pattern, 1), c.result);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("No execute this commad >> ") != std::string::npos, c.result == 1);
  }
  // IsAccessible gives 1 for an existing path and 0 for a missing path or null.
  EXPECT_EQ(IsAccessible("/"), 1);
  EXPECT_EQ(IsAccessible("/nonexistent/velmar"), 0);
  EXPECT_EQ(IsAccessible(nullptr), 0);
}

TEST(MyPopenSelfTest, PrintsEveryStepAndItsVerdict) {
  testing::internal::CaptureStdout();
  // MyPopenTest prints its labelled steps and returns 1 only when no step printed "[FAIL]".
  const int result = MyPopenTest();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("T1: [LANG=C "), std::string::npos) << out;
  EXPECT_NE(out.find("T4: ['"), std::string::npos) << out;
  EXPECT_NE(out.find("T5 [LANG=C "), std::string::npos) << out;
  EXPECT_NE(out.find("[OK] The command is excluded by regex function.\n"), std::string::npos);
  EXPECT_EQ(out.find("MyPopen Result [OK]") != std::string::npos, result == 1) << out;
  EXPECT_EQ(out.find("[FAIL]") == std::string::npos, result == 1) << out;
}

}  // namespace
