// procname.cpp
#include "procname.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kCmdlineMax = 511;
constexpr size_t kSignalBatch = 1024;
// Suffix the kernel appends to the exe link of a program whose file was removed or replaced.
constexpr std::string_view kDeleted = " (deleted)";

// The target of /proc/<who>/exe without the kernel's " (deleted)" mark; empty when unreadable.
std::string ExePath(const std::string& who) {
  char buf[4096];
  std::string link = "/proc/" + who + "/exe";
  // readlink does not terminate the text, so only the n bytes it returns are used.
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // A path made only of the mark is kept as it stands.
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool IsPidName(const char* text) {
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

bool IsProgramProcess(const char* name, pid_t pid) {
  // Requires both a name match and the same executable as the caller.
  return ProcessNameMatches(name, pid) == 1 && IsSameProgramImage(pid);
}

void SignalAll(const std::vector<pid_t>& pids, int sig) {
  for (pid_t pid : pids) SendSignal(pid, sig);
}

}  // namespace

std::string ReadSmallFile(const std::string& path, size_t max) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  // Reads into a buffer of max bytes and shrinks it to what arrived; read is retried after EINTR
  // and stops at end of file or on an error, keeping the bytes read so far.
  data.resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t n = read(fd, data.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  data.resize(got);
  return data;
}

bool ReadProcStatHead(pid_t pid, ProcStatHead* head) {
  std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", 1024);
  size_t open = stat.find(" (");
  // The command name may itself contain blanks and ')', so it runs from the first " (" to the last
  // ')': "1234 (my prog) S" gives pid 1234, name "my prog" and state 'S'.
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open + 2) return false;
  head->pid = static_cast<pid_t>(atol(stat.c_str()));
  head->name = stat.substr(open + 2, close - open - 2);
  // A stat text that ends right after ')' gets state '?'.
  head->state = close + 2 < stat.size() ? stat[close + 2] : '?';
  return true;
}

std::string MakeCmdlinePrintable(std::string_view raw) {
  std::string text(raw);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = '?';
  }
  // Arguments in cmdline are separated by zero bytes, so "/usr/bin/agent\0-d\0" becomes
  // "/usr/bin/agent -d" once the final zero ends the text.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (!isprint(static_cast<unsigned char>(text[i])) &&
        isprint(static_cast<unsigned char>(text[i + 1]))) {
      text[i] = ' ';
    }
  }
  text.resize(strnlen(text.c_str(), text.size()));
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::string CmdlineBaseName(std::string_view text) {
  size_t slash = text.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // "/usr/bin/agent -d" gives "agent"; a '/' inside a later argument moves the start past it.
  return std::string(base.substr(0, base.find(' ')));
}

int ProcessNameMatches(const char* name, pid_t pid) {
  if (pid <= 0 || name == nullptr || *name == '\0') return -1;
  ProcStatHead head;
  if (!ReadProcStatHead(pid, &head)) return -1;
  // The stat name is tried first, and cmdline is read only when it differs.
  if (head.name == name && head.pid == pid) return 1;
  std::string raw = ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline", kCmdlineMax);
  if (CmdlineBaseName(MakeCmdlinePrintable(raw)) != name) return -1;
  // head.pid is the pid read back from stat, checked against the pid asked for.
  return head.pid == pid ? 1 : -1;
}

bool IsSameProgramImage(pid_t pid) {
  // The caller's own path is read once, on the first call, and kept for the life of the process.
  static const std::string own = ExePath("self");
  if (own.empty()) return true;
  return ExePath(std::to_string(pid)) == own;
}

int IsProcessAlive(const char* name, pid_t pid) {
  // The caller's own pid is never reported alive.
  if (pid == getpid()) return 0;
  ProcStatHead head;
  // States 'Z' and 'X' count as ended, as does a process whose stat cannot be read.
  if (!ReadProcStatHead(pid, &head) || head.state == 'Z' || head.state == 'X') return 0;
  return IsProgramProcess(name, pid) ? 1 : 0;
}

pid_t SignalProcessesByName(const char* name, int sig) {
  std::unique_ptr<DIR, DirCloser> dir(opendir("/proc"));
  if (!dir) return -1;
  const pid_t self = getpid();
  const pid_t parent = getppid();
  std::vector<pid_t> batch;
  pid_t last = -1;
  int count = 0;
  while (dirent* entry = readdir(dir.get())) {
    if (!IsPidName(entry->d_name)) continue;
    pid_t pid = static_cast<pid_t>(atol(entry->d_name));
    // The caller and its parent are skipped before any /proc file of theirs is read.
    if (pid <= 0 || pid == self || pid == parent || !IsProgramProcess(name, pid)) continue;
    ++count;
    last = pid;
    if (sig < 0) continue;
    // Matches are signalled in batches of kSignalBatch; when a batch is full it is sent and the
    // current pid is signalled on its own, leaving the batch empty for later matches.
    if (batch.size() == kSignalBatch) {
      SignalAll(batch, sig);
      batch.clear();
      SendSignal(pid, sig);
      continue;
    }
    batch.push_back(pid);
  }
  // With a negative sig the count of matches is returned instead of a pid.
  if (sig < 0) return count;
  SignalAll(batch, sig);
  return last;
}

int SignalByName(const char* name, int sig) {
  // A negative result means /proc could not be opened or, when sig is not negative, that nothing
  // matched.
  return SignalProcessesByName(name, sig) < 0 ? -1 : 0;
}

int SendSignal(pid_t pid, int sig) { return kill(pid, sig); }
