// childrun.cpp
//
// A child program: spawned without a shell, read through a pipe with one time budget for the
// whole run, killed with its process group when the budget is spent or the caller stops.
#include "childrun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr size_t kReadChunk = 4096;

// Spawn attributes of the child: empty signal mask, default actions for the signals the agent
// handles or ignores, and a process group of its own.
class SpawnAttr {
 public:
  // The flags make posix_spawn apply all three settings. Process group 0 makes the child lead a
  // new group whose id is its pid, which Kill relies on.
  SpawnAttr() {
    posix_spawnattr_init(&m_attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&m_attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signal actions survive exec, so these are reset to their defaults in the child.
    for (int signo : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) {
      sigaddset(&defaults, signo);
    }
    posix_spawnattr_setsigdefault(&m_attr, &defaults);
    posix_spawnattr_setpgroup(&m_attr, 0);
    posix_spawnattr_setflags(
        &m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&m_attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &m_attr; }

 private:
  posix_spawnattr_t m_attr;
};

// Descriptors of the child: the pipe's end as standard output (with /dev/null as standard
// input) or as standard input, every descriptor from 3 on closed.
class SpawnFiles {
 public:
  SpawnFiles(int end, CChildRun::PipeEnd pipe) {
    posix_spawn_file_actions_init(&m_actions);
    if (pipe == CChildRun::kFeedInput) {
      posix_spawn_file_actions_adddup2(&m_actions, end, STDIN_FILENO);
    } else {
      posix_spawn_file_actions_adddup2(&m_actions, end, STDOUT_FILENO);
      posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // Every descriptor from 3 on is closed in the child, so only the dup2'd end stays open.
    posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
  }
  ~SpawnFiles() { posix_spawn_file_actions_destroy(&m_actions); }
  SpawnFiles(const SpawnFiles&) = delete;
  SpawnFiles& operator=(const SpawnFiles&) = delete;
  const posix_spawn_file_actions_t* get() const { return &m_actions; }

 private:
  posix_spawn_file_actions_t m_actions;
};

// Milliseconds are split into seconds and nanoseconds; 1500 becomes 1 s and 500000000 ns.
void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

CChildRun::~CChildRun() { Finish(); }

int CChildRun::Start(const std::vector<std::string>& args, ProgramLookup lookup,
                     std::chrono::milliseconds limit, PipeEnd pipe) {
  // Returns 0 while a child is still tracked or when there is no program to run.
  if (m_pid > 0 || args.empty()) return 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;

  std::vector<char*> argv;
  // argv points into args' own strings, which stay alive through the spawn.
  for (const std::string& word : args) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  // The child's end of the pipe, and the caller's.
  const int child = pipe == kFeedInput ? fds[0] : fds[1];
  const int own = pipe == kFeedInput ? fds[1] : fds[0];
  SpawnFiles files(child, pipe);
  SpawnAttr attr;
  pid_t pid = -1;
  const int rc = lookup == kSearchPath
                     ? posix_spawnp(&pid, argv[0], files.get(), attr.get(), argv.data(), environ)
                     : posix_spawn(&pid, argv[0], files.get(), attr.get(), argv.data(), environ);
  // The parent closes the child's end at once. Then the reader sees end of file when the child
  // exits, and a child fed input sees end of file when own is closed.
  close(child);
  if (rc != 0) {
    close(own);
    // posix_spawn returns its error code instead of setting errno, so it is copied into errno for
    // the caller.
    errno = rc;
    return 0;
  }
  m_pid = pid;
  m_fd = own;
  m_bEof = false;
  m_bTimedOut = false;
  m_bStopped = false;
  m_nStatus = -1;
  m_buffer.clear();
  m_deadline = std::chrono::steady_clock::now() + limit;
  return 1;
}

// Hands the pid and pipe end to the caller and forgets them, so Finish and the destructor neither
// close nor wait. With no child, the end is closed, *fd is -1 and the result is -1.
pid_t CChildRun::Release(int* fd) {
  const pid_t pid = m_pid;
  *fd = pid > 0 ? m_fd : -1;
  if (pid <= 0 && m_fd >= 0) close(m_fd);
  m_pid = -1;
  m_fd = -1;
  m_bEof = true;
  m_buffer.clear();
  return pid > 0 ? pid : -1;
}

// Returns 1 per line without its line end, 0 after the last, and -1 once time runs out or a stop
// is asked. A line longer than kMaxLine comes in pieces of kMaxLine characters. A last line
// without a line end is still returned.
int CChildRun::ReadLine(std::string* line) {
  for (;;) {
    const size_t end = m_buffer.find('\n');
    if (end != std::string::npos && end <= kMaxLine) {
      line->assign(m_buffer, 0, end);
      m_buffer.erase(0, end + 1);
      return 1;
    }
    if (m_buffer.size() >= kMaxLine) {
      line->assign(m_buffer, 0, kMaxLine);
      m_buffer.erase(0, kMaxLine);
      return 1;
    }
    if (m_bEof) {
      if (m_buffer.empty()) return 0;
      line->swap(m_buffer);
      m_buffer.clear();
      return 1;
    }
    if (Fill() < 0) return -1;
  }
}

int CChildRun::Fill() {
  // Once the group has been killed, reading stops for good.
  if (m_bTimedOut || m_bStopped) return -1;
  if (m_fd < 0) {
    m_bEof = true;
    return 0;
  }
  for (;;) {
    const int wait = NextWaitMs();
    if (wait <= 0) return -1;
    pollfd p{m_fd, POLLIN, 0};
    const int ready = poll(&p, 1, wait);
    // Looping back makes NextWaitMs check the stop request and the deadline again before each
    // wait.
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) break;
    char chunk[kReadChunk];
    // Returns after one chunk; ReadLine calls again until it has a whole line.
    const ssize_t n = read(m_fd, chunk, sizeof(chunk));
    if (n > 0) {
      m_buffer.append(chunk, static_cast<size_t>(n));
      return 1;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  // A read of 0 bytes (every writer closed) or an error ends the output.
  m_bEof = true;
  return 0;
}

// Closing our end first means a child still writing gets SIGPIPE, left at its default, instead of
// blocking.
int CChildRun::Finish() {
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
  m_bEof = true;
  m_buffer.clear();
  // With no child, the status cached by an earlier Finish is returned, or -1 if none was cached.
  if (m_pid <= 0) return m_nStatus;

  int status = -1;
  int pause = 1;
  for (;;) {
    const bool killed = m_bTimedOut || m_bStopped;
    // After SIGKILL, a blocking wait is enough. Otherwise the wait polls with pauses of 1, 2, 4,
    // 8, 16, then 20 ms, each cut to the time left.
    const pid_t ended = waitpid(m_pid, &status, killed ? 0 : WNOHANG);
    if (ended == m_pid) break;
    if (ended < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    if (ended == 0) {
      const int wait = NextWaitMs();
      // A result of 0 or less means NextWaitMs has just killed the group, so the next pass waits
      // blocking.
      if (wait <= 0) continue;
      SleepMs(std::min(pause, wait));
      pause = std::min(pause * 2, 20);
    }
  }
  m_pid = -1;
  m_nStatus = status;
  return status;
}

int CChildRun::RemainingMs() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      m_deadline - std::chrono::steady_clock::now());
  // Clamped to the range 0 to 2^30 so the result fits an int and is never negative.
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

int CChildRun::NextWaitMs() {
  if (StopRequested()) {
    m_bStopped = true;
    Kill();
    return 0;
  }
  const int left = RemainingMs();
  if (left <= 0) {
    m_bTimedOut = true;
    Kill();
    return 0;
  }
  // While m_stopping is set, waits are capped at kStopPollMs so StopRequested is checked
  // regularly.
  return m_stopping ? std::min(left, kStopPollMs) : left;
}

void CChildRun::Kill() {
  // A negative pid sends the signal to the whole process group, including descendants that stayed
  // in it.
  if (m_pid > 0) kill(-m_pid, SIGKILL);
}
