// mypopen.cpp
//
// Both ways of running start the shell through the shared child runner (no fork here: the child
// only sets up its descriptors and runs the shell), which then hands the pipe and the child to
// this object.
#include "mypopen.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "childrun.h"
#include "cmdmask.h"
#include "regexp.h"
#include "svcapp.h"
#include "vlog.h"

namespace {

// Every entry this runner writes goes to the logger under this file name.
constexpr char kLogFile[] = "mypopen.log";
// CheckExclusion marks descriptors 3 through 2047 close-on-exec; this is the exclusive upper end.
constexpr int kMaxExecFd = 2048;

void PLog(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The message is formatted once into a 4096-byte buffer, so longer text is cut at 4095 characters.
// It is then passed as a single "%s" argument, so a percent sign inside the formatted text is not
// read as a format again. Nothing is written while there is no logger.
void PLog(int level, const char* tag, const char* format, ...) {
  VLogger* logger = GetLogger();
  if (logger == nullptr) return;
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  logger->LogLevel(kLogFile, level, tag, "%s", text);
}

// A command text fit for the log: its "-p" password masked.
class Masked {
 public:
  explicit Masked(const char* text) {
    MaskCmdPassword(text != nullptr ? text : "", m_text, sizeof(m_text));
  }
  const char* c_str() const { return m_text; }

 private:
  char m_text[1024];
};

const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// A wait interrupted by a signal is retried, so the caller never sees EINTR. The result is the
// reaped pid, or -1 with errno from waitpid.
pid_t WaitBlocking(pid_t pid, int* status) {
  pid_t ended;
  do {
    ended = waitpid(pid, status, 0);
  } while (ended < 0 && errno == EINTR);
  return ended;
}

// This is the WNOHANG form of WaitBlocking: 0 means the child still runs.
pid_t WaitNoHang(pid_t pid, int* status) {
  pid_t ended;
  do {
    ended = waitpid(pid, status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  return ended;
}

}  // namespace

MyPopen::MyPopen(const char* command, const char* mode) {
  if (command != nullptr && mode != nullptr) Open(command, mode);
}

// Close comes first while a stream is open, since it sends an OpenP stream on to CloseP. An OpenP
// child whose stream is already gone goes through CloseP alone. HandOffLeftChild runs last, so a
// child that CloseP has just left running reaches the service frame.
MyPopen::~MyPopen() {
  if (m_fp != nullptr) {
    Close();
  } else if (m_nPid > 0) {
    CloseP();
  }
  HandOffLeftChild();
}

pid_t MyPopen::Spawn(const char* command, bool read, int* fd) {
  // The pipe and the child are taken over at once, so the runner's time limit never applies.
  CChildRun child;
  if (child.Start({"/bin/sh", "-c", command}, CChildRun::kExactPath, std::chrono::hours(1),
                  read ? CChildRun::kReadOutput : CChildRun::kFeedInput) == 0) {
    return -1;
  }
  return child.Release(fd);
}

FILE* MyPopen::Open(const char* command, const char* mode, int) {
  return OpenQuoted(command, mode, true);
}

FILE* MyPopen::OpenPlain(const char* command, const char* mode, void*) {
  return OpenQuoted(command, mode, false);
}

// With escapeQuotes each quote takes two slots, and the break keeps a backslash from being stored
// without its quote. With 509 characters copied, a '"' still fits (509 + 2 = 511, not over 511)
// and fills slots 509 and 510. With 510 copied, 512 > 511 and the copy stops.
FILE* MyPopen::OpenQuoted(const char* command, const char* mode, bool escapeQuotes) {
  if (m_fp != nullptr || command == nullptr || mode == nullptr) return m_fp;
  char copy[512];
  size_t length = 0;
  for (const char* p = command; *p != '\0' && length < sizeof(copy) - 1; ++p) {
    if (escapeQuotes && (*p == '"' || *p == '\'')) {
      if (length + 2 > sizeof(copy) - 1) break;
      copy[length++] = '\\';
    }
    copy[length++] = *p;
  }
  copy[length] = '\0';
  // The command as run: at most 510 characters.
  std::string line = std::string(copy) + " 2> /dev/null";
  // The tail " 2> /dev/null" is 13 characters, so a copied command of 497 characters still fits in
  // full. Anything longer loses the end of the redirection in this cut.
  if (line.size() > 510) line.resize(510);

  const Masked shown(m_szCommand);
  // Only the first character of mode decides: "r…" reads and "w…" writes. Any other mode fails
  // with EINVAL and starts no child.
  const bool read = mode[0] == 'r';
  int fd = -1;
  pid_t pid = -1;
  if (read || mode[0] == 'w') {
    pid = Spawn(line.c_str(), read, &fd);
  } else {
    errno = EINVAL;
  }
  if (pid > 0) {
    m_fp = fdopen(fd, read ? "r" : "w");
    // When fdopen fails, the pipe end is closed and the child is killed and reaped at once, so no
    // child outlives a failed open. errno is saved and restored around that cleanup, so the log
    // below reports fdopen's error.
    if (m_fp == nullptr) {
      const int error = errno;
      close(fd);
      kill(pid, SIGKILL);
      int status = 0;
      WaitBlocking(pid, &status);
      errno = error;
    }
  }
  if (m_fp == nullptr) {
    const int error = errno;
    PLog(VLOG_WARN, "[COMMAND]", "CMD %s OPEN [%s] Error [%s:%d] Failed\n", shown.c_str(), mode,
         strerror(error), error);
    return nullptr;
  }
  // With no buffer, each write reaches the pipe at once, and a read never holds bytes past what
  // fgets returned.
  setvbuf(m_fp, nullptr, _IONBF, 0);
  // A nonzero m_nPlainPid marks the stream as Open's; this is how Close tells it apart from an
  // OpenP stream.
  m_nPlainPid = pid;
  m_nCount = 0;
  PLog(VLOG_INFO, "[POPEN]", "CMD %s OPEN [%s] Success\n", shown.c_str(), mode);
  return m_fp;
}

char* MyPopen::ReadLine(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return nullptr;
  // The buffer is zeroed first, so it reads as an empty string when nothing was read.
  memset(buffer, 0, static_cast<size_t>(size));
  if (m_fp == nullptr || fgets(buffer, size, m_fp) == nullptr) return nullptr;
  ++m_nCount;
  return buffer;
}

int MyPopen::Close() {
  if (m_fp == nullptr) return 0;
  // A stream without a plain pid came from OpenP. Its close returns a still-running child's pid or
  // 0, not a wait status.
  if (m_nPlainPid <= 0) return CloseP();
  fclose(m_fp);
  m_fp = nullptr;
  // GetP may have made a second stream over this pipe as well; it must be closed too, or its
  // descriptor stays open.
  if (m_fpNonBlock != nullptr) {
    fclose(m_fpNonBlock);
    m_fpNonBlock = nullptr;
  }
  int status = -1;
  // This blocks until the command ends; a failed wait reports -1.
  if (WaitBlocking(m_nPlainPid, &status) != m_nPlainPid) status = -1;
  m_nPlainPid = 0;
  PLog(VLOG_INFO, "[CLOSE]", "CMD %s CLOSE [%d] ELAPSED [%d secs] Count [%d]\n",
       Masked(m_szCommand).c_str(), status, static_cast<int>(time(nullptr) - m_nStartTime),
       m_nCount);
  return status;
}

FILE* MyPopen::OpenP(const char* command, const char* mode) {
  if (m_fp != nullptr) {
    // The open stream's child stays known, so that it can still be closed or killed.
    PLog(VLOG_WARN, "[OPENP]", "Open Exist.\n");
    return nullptr;
  }
  m_nPid = 0;
  m_bReaped = false;
  if (command == nullptr || mode == nullptr) {
    PLog(VLOG_WARN, "[OPENP]", "Open(%s, %s) Option fail.\n", Masked(OrNull(command)).c_str(),
         OrNull(mode));
    return nullptr;
  }
  PLog(VLOG_TRACE, "[OPENP]", "CheckFile Call\n");
  PLog(VLOG_TRACE, "[OPENP]", "CheckFile Result[%d]\n", 1);

  const Masked shown(command);
  // Unlike Open, only exactly "r" reads; "rb", "w" or anything else feeds the child's input.
  const bool read = strcmp(mode, "r") == 0;
  int fd = -1;
  const pid_t pid = Spawn(command, read, &fd);
  if (pid <= 0) {
    PLog(VLOG_ERROR, "[OPENP]", "Open Cmd(%s) fork Fail.\n", shown.c_str());
    return nullptr;
  }
  PLog(VLOG_INFO, "[OPENP]", "Open Cmd(%s) fork succ[%u]\n", shown.c_str(),
       static_cast<unsigned>(pid));
  m_nPid = pid;
  m_nCount = 0;
  m_fp = fdopen(fd, read ? "r" : "w");
  if (m_fp == nullptr) close(fd);  // the child stays this object's: CloseP or ClosePS ends it
  return m_fp;
}

int MyPopen::GetP(char* buffer, int size, int tries) {
  if (tries <= 0) tries = 3;
  if (buffer == nullptr || size <= 0) return 0;
  memset(buffer, 0, static_cast<size_t>(size));
  if (m_fp == nullptr) return 0;
  // The duplicate stream is made on the first call and reused by later calls until Close or CloseP
  // closes it.
  if (m_fpNonBlock == nullptr) {
    // A stream of its own over a duplicate, so that closing both streams closes two
    // descriptors; the non-blocking mode is shared with the original.
    const int fd = fileno(m_fp);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return 0;
    m_fpNonBlock = fdopen(copy, "r");
    if (m_fpNonBlock == nullptr) {
      close(copy);
      return 0;
    }
  }
  // A line returns 1 at once. Otherwise the EOF and error flags are cleared so the next fgets
  // tries again, and the child is polled; an ended or unreapable child stops the loop. Example:
  // tries 3 with a silent live child sleeps two seconds in all, since no sleep follows the last
  // try.
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (fgets(buffer, size, m_fpNonBlock) != nullptr) {
      ++m_nCount;
      PLog(VLOG_TRACE, "[GETP]", "message get successed.\n");
      return 1;
    }
    clearerr(m_fpNonBlock);
    PLog(VLOG_INFO, "[GETP]", "message wait(%d), pid(%d)\n", attempt, m_nPid);
    if (m_nPid > 0) {
      int status = 0;
      const pid_t ended = ReapNoWait(m_nPid, &status);
      if (ended == m_nPid || ended < 0) break;
    }
    if (attempt + 1 < tries) sleep(1);
  }
  return 0;
}

pid_t MyPopen::ReapNoWait(pid_t pid, int* status) {
  // A child can be waited for only once, and a second waitpid would fail with ECHILD, so the
  // status GetP already took is given again.
  if (pid == m_nPid && m_bReaped) {
    *status = m_nReapedStatus;
    return pid;
  }
  const pid_t ended = WaitNoHang(pid, status);
  // The status is kept only for this object's OpenP child.
  if (ended == pid && pid == m_nPid) {
    m_bReaped = true;
    m_nReapedStatus = *status;
  }
  return ended;
}

int MyPopen::CloseP() {
  PLog(VLOG_INFO, "[CLOSEP]", "Close(%u) Start\n", static_cast<unsigned>(m_nPid));
  if (m_fp != nullptr) {
    PLog(VLOG_INFO, "[CLOSEP]", "file stream close.\n");
    fclose(m_fp);
    m_fp = nullptr;
  }
  if (m_fpNonBlock != nullptr) {
    fclose(m_fpNonBlock);
    m_fpNonBlock = nullptr;
  }
  if (m_nPid <= 0) {
    PLog(VLOG_INFO, "[CLOSEP]", "PID is zero.\n");
    return 0;
  }
  int status = 0;
  // errno is cleared so that a successful reap, which leaves errno untouched, is logged with errno
  // 0.
  errno = 0;
  const pid_t ended = ReapNoWait(m_nPid, &status);
  int result = 0;
  // A nonzero result means the child ended (its pid) or could not be reaped (-1). Either way
  // CloseP returns 0.
  if (ended != 0) {
    const int error = errno;
    PLog(VLOG_INFO, "[CLOSEP]", "waitpid(%d) return(%d), WEXITSTAUS(%d)=%d, errno is %s(%d)\n",
         m_nPid, ended, status, WEXITSTATUS(status), error == ECHILD ? "ECHILD" : "UNKNOWN", error);
  } else {
    PLog(VLOG_INFO, "[CLOSEP]", "Child Process pid(%u) is running.\n",
         static_cast<unsigned>(m_nPid));
    result = m_nPid;
    HandOffLeftChild();  // one left child at a time: an earlier one goes to the frame now
    m_nLeftPid = m_nPid;
  }
  // Whether reaped or left, the OpenP slot is emptied, so a new OpenP can start.
  m_nPid = 0;
  m_bReaped = false;
  return result;
}

int MyPopen::ClosePS(void*, pid_t pid) {
  PLog(VLOG_TRACE, "[CLOSEPS]", "Close(%u) Start\n", static_cast<unsigned>(pid));
  // kill treats 0 and negative pids as process groups or every process, and pid 1 is init, so
  // these are refused before any signal is sent.
  if (pid <= 1) {
    PLog(VLOG_INFO, "[CLOSEPS]", "targetPID is zero.\n");
    return 0;
  }
  // Only the current OpenP child or the one CloseP left running may be killed here.
  if (pid != m_nPid && pid != m_nLeftPid) {
    PLog(VLOG_WARN, "[CLOSEPS]", "targetPID(%u) was not started here.\n",
         static_cast<unsigned>(pid));
    return 0;
  }
  int status = 0;
  pid_t ended;
  if (pid == m_nPid && m_bReaped) {
    status = m_nReapedStatus;
    ended = pid;
  } else {
    // The reap right after the kill may still find the child alive and return 0. That case leads
    // to the second kill and the blocking wait below.
    kill(pid, SIGKILL);
    ended = WaitNoHang(pid, &status);
  }
  // Reaped here or not, the pid is this object's no longer.
  if (pid == m_nPid) {
    m_nPid = 0;
    m_bReaped = false;
  } else {
    m_nLeftPid = 0;
  }

  if (ended == pid && WIFEXITED(status)) {
    PLog(VLOG_INFO, "[CLOSEPS]", "target wait ok. runpid(%u) return(%d)\n",
         static_cast<unsigned>(pid), WEXITSTATUS(status));
    // The child exited on its own or just after the kill; its status is returned as is.
    return status;
  }
  if (ended == pid) {
    // Already reaped: a second signal could reach another process that took the pid.
    PLog(VLOG_INFO, "[CLOSEPS]", "target Process error(%d). KILL PID(%u)\n", status,
         static_cast<unsigned>(pid));
    return status;
  }
  PLog(VLOG_INFO, "[CLOSEPS]", "target Process running(%d). KILL PID(%u)\n", status,
       static_cast<unsigned>(pid));
  // This is reached when the immediate reap gave 0 or -1. The second kill and the blocking wait
  // end and reap a child still running before the status is returned.
  kill(pid, SIGKILL);
  WaitBlocking(pid, &status);
  if (WIFEXITED(status)) {
    PLog(VLOG_INFO, "[CLOSEPS]", "target normal exit. return(%d)\n", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    PLog(VLOG_INFO, "[CLOSEPS]", "target signal exit. signal:%d\n", WTERMSIG(status));
  }
  return status;
}

// A left child that has already ended is reaped here; only one still running is registered with
// the service frame. m_nLeftPid is cleared either way, so the object never signals or waits for
// that pid again.
void MyPopen::HandOffLeftChild() {
  if (m_nLeftPid <= 0) return;
  int status = 0;
  if (WaitNoHang(m_nLeftPid, &status) == 0) {
    if (g_pSvcApp != nullptr) {
      g_pSvcApp->AddUnwaitedChild(m_nLeftPid);
      PLog(VLOG_INFO, "[CLOSEP]", "Child Process pid(%u) left to the service to reap.\n",
           static_cast<unsigned>(m_nLeftPid));
    } else {
      PLog(VLOG_WARN, "[CLOSEP]", "Child Process pid(%u) left running, nobody reaps it.\n",
           static_cast<unsigned>(m_nLeftPid));
    }
  }
  m_nLeftPid = 0;
}

// ---- Exclusion check ----

int IsAccessible(const char* path) { return path != nullptr && access(path, F_OK) == 0 ? 1 : 0; }

namespace {

// Cuts path at the last space or quote, again and again, until it names something that exists.
bool FindProgram(char* path) {
  // Cuts go from the end toward the start. "/usr/bin/netstat -na 2> /dev/null" is cut at each
  // space in turn: "… 2>", then "… -na", then "/usr/bin/netstat", which exists. A trailing quote
  // is cut the same way, so "/bin/netstat\" -na" ends as "/bin/netstat".
  if (IsAccessible(path)) return true;
  for (size_t i = strlen(path); i-- > 0;) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (!isspace(c) && c != '"' && c != '\'') continue;
    path[i] = '\0';
    if (IsAccessible(path)) return true;
  }
  return false;
}

}  // namespace

int CheckExclusion(MyPopen* popen, const char* command, int, const char* pattern) {
  // This runs before the null check, so every call marks the descriptors, whether or not the
  // command is null.
  for (int fd = STDERR_FILENO + 1; fd < kMaxExecFd; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  if (command == nullptr) return 0;
  if (popen != nullptr) {
    popen->m_nStartTime = time(nullptr);
    snprintf(popen->m_szCommand, sizeof(popen->m_szCommand), "%s", command);
  }

  const char* start = command;
  if (strstr(command, "LANG=C ") != nullptr) {
    start = command + strlen("LANG=C ");
  } else if (*start == '"' || *start == '\'') {
    ++start;
  }
  char path[512];
  // The program path is taken from at most 511 characters of the command.
  snprintf(path, sizeof(path), "%s", start);
  if (!FindProgram(path)) return 0;
  // Without a pattern, an existing program is enough to allow the command.
  if (pattern == nullptr || *pattern == '\0') return 1;

  // The "e" flag opens the file close-on-exec. A file that cannot be opened is logged and the
  // command is still allowed.
  FILE* file = fopen(path, "re");
  if (file == nullptr) {
    PLog(VLOG_WARN, "[FOPEN]", "_CheckExclusion fopen failed [%s]\n", Masked(path).c_str());
    return 1;
  }
  int result = 1;
  // A line longer than 510 characters is read in pieces, and each piece is matched on its own.
  char line[511];
  while (fgets(line, sizeof(line), file) != nullptr) {
    if (MatchShellExec(line, pattern, 0) == 1) {
      result = 0;
      break;
    }
  }
  fclose(file);
  return result;
}

int MatchShellExec(const char* text, const char* pattern, int toConsole) {
  if (text == nullptr || pattern == nullptr) return 0;
  // The pattern is cut to 255 characters and the text to 2047. A pattern that fails to compile
  // counts as no match.
  char expression[256];
  snprintf(expression, sizeof(expression), "%s", pattern);
  char subject[2048];
  snprintf(subject, sizeof(subject), "%s", text);
  CRegExp regex;
  if (regex.Compile(expression) != 1 || regex.Match(subject) != 1) return 0;
  if (toConsole) {
    printf("Setting AgentConf : shellexec is [%s]\n", expression);
    printf("No execute this commad >> %s", subject);
  } else {
    PLog(VLOG_INFO, "[EXCUTE]", "Setting AgentConf : shellexec is [%s]\n", expression);
    PLog(VLOG_INFO, "[COMMAND]", "No execute this commad >> %s", Masked(subject).c_str());
  }
  return 1;
}

// ---- Self-test ----

namespace {

// True when the command gave at least one line.
bool GivesLines(const char* command) {
  // All output is read and counted; the wait status from Close is ignored.
  MyPopen popen;
  if (popen.Open(command, "r") == nullptr) return false;
  char line[512];
  int lines = 0;
  while (popen.ReadLine(line, sizeof(line)) != nullptr) ++lines;
  popen.Close();
  return lines > 0;
}

}  // namespace

int MyPopenTest() {
  // The first netstat found in the three places is used; the last place is used even when it does
  // not exist.
  const char* netstat = IsAccessible("/bin/netstat")       ? "/bin/netstat"
                        : IsAccessible("/usr/bin/netstat") ? "/usr/bin/netstat"
                                                           : "/usr/sbin/netstat";
  char commands[4][600];
  snprintf(commands[0], sizeof(commands[0]), "LANG=C %s -na 2> /dev/null", netstat);
  snprintf(commands[1], sizeof(commands[1]), "%s -na 2> /dev/null", netstat);
  // Tests 3 and 4 quote the program path, so they go through Open's quote escaping and
  // CheckExclusion's leading-quote handling.
  snprintf(commands[2], sizeof(commands[2]), "\"%s\" -na 2> /dev/null", netstat);
  snprintf(commands[3], sizeof(commands[3]), "'%s' -na 2> /dev/null", netstat);
  const char* labels[4] = {"T1: [%s] ", "T2: [%s] ", "T3: [%s] ", "T4: [%s] "};

  const char* failed = nullptr;
  for (int i = 0; i < 4; ++i) {
    printf(labels[i], commands[i]);
    const bool ok = GivesLines(commands[i]);
    printf("%s\n", ok ? "[OK]" : "[FAIL]");
    // Only the last failing command is kept for the summary.
    if (!ok) failed = commands[i];
  }

  const char* script = "LANG=C ./velmar_mypopen_test.sh";
  printf("T5 [%s]\n", script);
  // T5 runs nothing: it only checks that the pattern matches, and prints the result on the console
  // because toConsole is 1.
  if (MatchShellExec("rm -rf velmar_mypopen_test_dir", "rm -rf|reboot|shutdown|mv", 1) == 1) {
    printf("[OK] The command is excluded by regex function.\n");
  } else {
    printf("[FAIL] The command is not have pattern in regex function.\n");
    failed = script;
  }

  if (failed != nullptr) {
    printf("MyPopen Result [===Fail (%s)===]\n", failed);
    return 0;
  }
  printf("MyPopen Result [OK]\n");
  return 1;
}
