// svcdaemon.cpp
//
// The daemon side of CSvcApp: the start with its detached session, the watchdog loop that
// restarts the worker, the side-file readers and writers, and the upgrade hand-off.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debugtrace.h"
#include "filecopy.h"
#include "procname.h"
#include "svcapp.h"
#include "svcfiles.h"
#include "velstrncpy.h"
#include "vini.h"
#include "vlog.h"

// The process environment, handed unchanged to the upgrade program by fexecve.
extern char** environ;

namespace {

// Poll period of the watchdog: a RESTART request or the worker's end is noticed within about 100
// ms.
constexpr long kPollMillis = 100;

void SleepMillis(long ms) {
  struct timespec ts {
    // 1500 ms gives 1 s and 500000000 ns.
    ms / 1000, (ms % 1000) * 1000000L
  };
  nanosleep(&ts, nullptr);
}

std::string InDir(const char* dir, const char* name) { return std::string(dir) + "/" + name; }

// The daemon's standard streams go to /dev/null once it has left the terminal's session.
void RedirectStdioToNull() {
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  // dup2 points 0, 1 and 2 at /dev/null; when open itself returned 0, 1 or 2, that descriptor is
  // one of the targets and is kept.
  for (int target = 0; target <= 2; ++target) dup2(fd, target);
  if (fd > 2) close(fd);
}

// Opens a program file that may be run for the hand-off: a regular file (no final link) owned by
// the effective user and writable by nobody else. -1 otherwise.
int OpenTrustedProgram(const char* path) {
  // O_NOFOLLOW fails when the last component is a symbolic link; the checks below run on the
  // opened descriptor, not on the path.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return fd;
  }
  close(fd);
  return -1;
}

}  // namespace

// ---- Start ----

void CSvcApp::Start(int index, int argc, char** argv) {
  if (CheckRunning()) {
    fprintf(stderr, "%s: already running.\n", m_szProgramName);
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "%s: can't start (%d)\n", m_szProgramName, getpid());
    exit(0);
  }
  if (pid > 0) _exit(0);
  fprintf(stderr, "%s: started (%d)\n", m_szProgramName, getpid());
  setsid();
  RedirectStdioToNull();
  SetConsoleOutput(false);
  if (m_nUseWatchdog != 0) {
    // The watchdog holds no secret: every worker it starts reads the key file and the settings
    // itself.
    ReleaseSecrets();
    // Watchdog returns in two kinds of process. Each newly forked worker goes on to Run, and the
    // watchdog itself returns just below once IsRunning turns false. If the first fork fails, this
    // process itself becomes the worker.
    Watchdog();
    m_nPid.store(getpid());
    SvcLog("Started %s, watchdog on\n", m_szProgramName);
    if (!IsRunning()) return;
    // Exit status 1 here is reported by the watchdog as an abnormal end, and the worker is
    // restarted.
    if (!OpenSettings()) exit(1);
    LoadProfile(true);
    KeepFrameKeys();
    Run(index, argc, argv);
    return;
  }
  // Without a watchdog, an upgrade requested during Run is carried out in this same process once
  // Run returns.
  InstallChildHandler();
  m_nPid.store(getpid());
  WritePidFile(-1, getpid());
  SvcLog("Started %s, watchdog off\n", m_szProgramName);
  Run(index, argc, argv);
  ExecUpgrade();
}

void CSvcApp::Debug(int index, int argc, char** argv) {
  g_bDebugTrace = true;
  if (CheckRunning()) {
    fprintf(stderr, "%s: already running.\n", m_szProgramName);
    return;
  }
  m_nPid.store(getpid());
  Run(index, argc, argv);
}

bool CSvcApp::CheckRunning() {
  int watchdogPid = -1;
  int workerPid = -1;
  ReadPidFileAt(m_szPidFile, &watchdogPid, &workerPid);
  // IsProcessAlive must give exactly 1; -1 means there is no pid file or no CPID line.
  bool running = workerPid != -1 && IsProcessAlive(m_szProgramName, workerPid) == 1;
  if (!running) WritePidFile(watchdogPid, getpid());
  return running;
}

// ---- Watchdog ----

void CSvcApp::Watchdog() {
  const pid_t watchdog = getpid();
  // Requests and staged upgrade copies left from an earlier run are cleared; both the parent and
  // the child run these unlinks.
  unlink(m_szDogFile);
  pid_t worker = fork();
  unlink(InDir(m_szProgramDir, m_szUpgradeFile).c_str());
  unlink(InDir(m_szProgramDir, m_szNewFile).c_str());
  unlink(m_szDogFile);
  // Only the watchdog, which got a pid from fork, loops; a child gets 0 and returns to become the
  // worker.
  while (worker > 0 && IsRunning()) {
    WritePidFile(watchdog, worker);
    int status = 0;
    pid_t ended = PollWorker(worker, &status);
    // ExecUpgrade does not return when the hand-off succeeds. -1 means a request was found but the
    // program could not be run, and 0 means there was no request.
    if (ExecUpgrade() == -1) {
      SvcLog("Upgrade failed \n");
    } else {
      ReportWorkerEnd(ended, status);
    }
    WaitRestartDelay();
    unlink(m_szDogFile);
    worker = fork();
    if (worker > 0) WritePidFile(watchdog, worker);
  }
  InstallChildHandler();
}

pid_t CSvcApp::PollWorker(pid_t worker, int* status) {
  for (;;) {
    // Reading RESTART with a number above 0 removes the dog file, so each request kills the worker
    // once; an UPGRADE line stays for ExecUpgrade.
    if (ReadWatchdogFile("RESTART") > 0) {
      SvcLog("+++++ WATCHDOG RESTART++++++ (cpid %d)\n", worker);
      SendSignal(worker, SIGKILL);
    }
    SleepMillis(kPollMillis);
    pid_t ended = waitpid(worker, status, WNOHANG);
    // 0 from WNOHANG means the worker is still running.
    if (ended == 0 || (ended < 0 && errno == EINTR)) continue;
    return ended;
  }
}

void CSvcApp::ReportWorkerEnd(pid_t ended, int status) {
  int signo = 0;
  int code = 0;
  char text[256] = "";
  if (ended < 0) {
    SvcLog("Failed to wait for child\n");
    status = -1;
  } else if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
    snprintf(text, sizeof text,
             code == 0 ? "Child %ld normally terminated. (exit %d)"
                       : "Child %ld normally terminated but exit code none-zero.(exit %d)",
             static_cast<long>(ended), code);
    SvcLog("%s\n", text);
  } else if (WIFSIGNALED(status)) {
    signo = WTERMSIG(status);
    snprintf(text, sizeof text, "Child %ld abnormally terminated due to signal WTERMSIG(%d)",
             static_cast<long>(ended), signo);
    SvcLog("%s\n", text);
  }
  // Only exit code 0 stops the watchdog for good; exit 3 or any signal leaves status non-zero, and
  // the loop restarts the worker.
  if (status == 0) {
    SvcLog("Normally terminated\n");
    exit(0);
  }
  // A SIGKILL, as sent for RESTART, is not written to the abnormal file.
  if (signo != SIGKILL) WriteAbnormalFile(100, text);
  SvcLog("Abnormally terminated (signal %d, exit %d)\n", signo, code);
}

void CSvcApp::WaitRestartDelay() {
  // Leaves early once IsRunning is false; a delay of 0 or less means no wait.
  for (int i = 0; i < m_nRestartDelay && IsRunning(); ++i) SleepMillis(1000);
}

// ---- Side files ----

bool CSvcApp::WritePidFile(int watchdogPid, int workerPid) {
  return WritePidFileAt(m_szPidFile, watchdogPid, workerPid);
}

bool CSvcApp::WriteWatchdogFile(const char* keyword) {
  return WriteDogFileAt(m_szDogFile, keyword, static_cast<long>(time(nullptr)));
}

unsigned CSvcApp::ReadWatchdogFile(const char* keyword) {
  return ReadDogFileAt(m_szDogFile, keyword);
}

bool CSvcApp::WriteAbnormalFile(int code, const char* text) {
  long now = static_cast<long>(time(nullptr));
  if (!WriteAbnFileAt(m_szAbnFile, code, now, text)) {
    SvcLog("Abnormal Write fail. [%s]\n", m_szAbnFile);
    return false;
  }
  SvcLog("Abnormal Write [%s][%u]\n", text, static_cast<unsigned>(now));
  return true;
}

bool CSvcApp::ReadAbnormalFile(int* code, char* text, long* time) {
  AbnRead result = ReadAbnFileAt(m_szAbnFile, code, text, time);
  // The file is removed for kUnparsed too, so the removal is logged for both, but only kRecord
  // returns true.
  if (result == AbnRead::kNoFile) return false;
  if (result == AbnRead::kRecord) SvcLog("Abnormal Read [%d][%s][%ld]\n", *code, text, *time);
  SvcLog("Abnormal file remove. time[%u]\n", static_cast<unsigned>(*time));
  return result == AbnRead::kRecord;
}

// ---- Upgrade ----

int CSvcApp::PrepareUpgrade(const char* upgradeFile) {
  if (upgradeFile != nullptr && *upgradeFile != '\0') {
    velstrncpy(m_szUpgradeFile, upgradeFile, sizeof m_szUpgradeFile);
  }
  const std::string source = InDir(m_szProgramDir, m_szUpgradeFile);
  const std::string staged = InDir(m_szProgramDir, m_szNewFile);
  if (access(source.c_str(), R_OK) != 0) {
    velprintf("Upgrade: Cannot access to %s\n", source.c_str());
    SvcLog("Upgrade: Cannot access to %s\n", source.c_str());
    return 0;
  }
  int64_t copied = FileCopy(source.c_str(), staged.c_str());
  velprintf("cp %s %s\n", source.c_str(), staged.c_str());
  // Copying 0 or fewer bytes counts as failure; the source and any partial copy are deleted.
  if (copied <= 0) {
    unlink(source.c_str());
    unlink(staged.c_str());
    return 0;
  }
  struct stat st {};
  if (stat(m_szProgramPath, &st) != 0) {
    velprintf("Upgrade: failed to stat %s\n", m_szProgramPath);
  } else {
    // Keeps the permission, set-id and sticky bits: mode 0755 prints as 493 with %d.
    int mode = static_cast<int>(st.st_mode & 07777);
    velprintf("%s: mod : %d\n", m_szProgramPath, mode);
    for (const std::string& file : {source, staged}) {
      chmod(file.c_str(), static_cast<mode_t>(mode));
      velprintf("%s: chmod : %d\n", file.c_str(), mode);
    }
  }
  // The UPGRADE request carries the current time, a number above 0, which is what makes
  // ExecUpgrade's read see it.
  WriteWatchdogFile("UPGRADE");
  OnSignal(0);
  velprintf("Start upgrade\n");
  SvcLog("Start upgrade\n");
  return 1;
}

int CSvcApp::ExecUpgrade() {
  // The read removes the dog file, so a failed hand-off is not tried again.
  if (ReadWatchdogFile("UPGRADE") == 0) return 0;
  const std::string path = InDir(m_szProgramDir, m_szUpgradeFile);
  int fd = OpenTrustedProgram(path.c_str());
  if (fd < 0) return -1;
  char upgradeOption[] = "-upgrade";
  char* args[] = {const_cast<char*>(path.c_str()), upgradeOption, m_szNewFile, nullptr};
  // Runs the checked descriptor as '<upgrade path> -upgrade <new file>'; fexecve returns only on
  // failure.
  fexecve(fd, args, environ);
  close(fd);
  return -1;
}

void CSvcApp::DoUpgrade(int, int argc, char** argv) {
  SvcLog("DoUpgrade Started\n");
  bool acceptable = true;
  // A name containing '/' is refused, so the staged file must lie in the program directory.
  if (argc == 3) {
    acceptable = strchr(argv[2], '/') == nullptr;
    if (acceptable) velstrncpy(m_szNewFile, argv[2], sizeof m_szNewFile);
  }
  velstrncpy(m_szProgramFile, m_szProgramName, sizeof m_szProgramFile);
  if (chdir(m_szProgramDir) != 0) acceptable = false;
  int fd = acceptable ? OpenTrustedProgram(m_szNewFile) : -1;
  if (fd < 0) {
    SvcLog("Upgrade failed, %s is access denied\n", argc == 3 ? argv[2] : m_szNewFile);
  } else {
    close(fd);
    struct stat st {};
    if (stat(m_szProgramFile, &st) == 0) chmod(m_szNewFile, st.st_mode & 07777);
    // After chdir both names are relative to the program directory, so rename swaps the program
    // within one directory.
    if (rename(m_szNewFile, m_szProgramFile) != 0) {
      SvcLog("Upgrade failed %s -> %s\n", m_szNewFile, m_szProgramFile);
    }
  }
  const std::string program = InDir(m_szProgramDir, m_szProgramFile);
  // The program restarts with no arguments, whether or not the swap succeeded.
  execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
}
