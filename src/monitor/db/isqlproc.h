// isqlproc.h
//
// CIsqlProcess runs the database's isql tool on one SQL file and hands its standard output back
// line by line. The tool is found along PATH and started without a shell (posix_spawnp), each
// value a separate argument:
//
//   isql -s <host> -u <user> -p <password> -f <path>
//
// Standard input is /dev/null, standard output a pipe to the agent, standard error that of the
// agent; no other descriptor is inherited, the signal mask is empty and SIGPIPE has its default
// action. The child leads a process group of its own. A run that passes the time limit (300
// seconds unless SetIsqlTimeLimit says otherwise) has its whole group killed, so a hanging tool
// cannot stall the thread that reads it. A run given a stop check (WatchStop) is ended the same
// way once the check says the agent is stopping: a stop never waits for a slow query.
//
// The password is the tool's own interface and passes on its command line; it never passes
// through a shell, and MaskedIsqlCommand shows it as "****" for the log.
//
//   CIsqlProcess isql;
//   if (isql.Start(login, path) == 0) { ...error... }
//   std::string line;
//   while (isql.ReadLine(&line) == 1) { ... }
//   isql.Finish();                      // also done by the destructor
//
// The child is waited for by the object itself; the service frame's SIGCHLD handling reaps only
// children registered with it, so it never takes this child's status. An object belongs to one
// thread.
#ifndef VELMAR_MONITOR_ISQLPROC_H_
#define VELMAR_MONITOR_ISQLPROC_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "childrun.h"

// What isql is started with: the values of DBHOST, DBUSER and the plain DBPASS.
struct sIsqlLogin {
  const char* host;
  const char* user;
  const char* password;
};

// Time limit of one run; 300 seconds at start. Tests shorten it.
void SetIsqlTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds GetIsqlTimeLimit();

// True once the agent is stopping.
using IsqlStopCheck = std::function<bool()>;

// The arguments of a run, the program name first: "isql -s <host> -u <user> -p <password> -f
// <path>".
std::vector<std::string> IsqlArguments(const sIsqlLogin& login, const char* path);

// The same with the password masked and joined for the log: "isql -s <host> -u <user> -p ****
// -f <path>".
std::string MaskedIsqlCommand(const sIsqlLogin& login, const char* path);

class CIsqlProcess {
 public:
  // A line longer than this arrives in pieces of this size, each handed over as a line.
  static constexpr size_t kMaxLine = CChildRun::kMaxLine;

  // How often a waiting run asks its stop check.
  static constexpr int kStopPollMs = CChildRun::kStopPollMs;

  CIsqlProcess() = default;
  ~CIsqlProcess() = default;  // the child runner finishes the run

  CIsqlProcess(const CIsqlProcess&) = delete;
  CIsqlProcess& operator=(const CIsqlProcess&) = delete;

  // Asks stopping, at least every kStopPollMs while the run waits for output or for the child;
  // once it returns true the child's group is killed and the run ends as at the time limit.
  // Set before Start.
  void WatchStop(IsqlStopCheck stopping) { m_child.WatchStop(std::move(stopping)); }

  // Starts the tool; the time limit runs from here. 1 started, 0 when the child could not be
  // started (errno tells why) or a run is still open.
  int Start(const sIsqlLogin& login, const char* path);

  // The next output line without its line end (a last line without one included). 1 a line,
  // 0 the output has ended, -1 the time limit passed or the agent is stopping (the child has
  // been killed).
  int ReadLine(std::string* line) { return m_child.ReadLine(line); }

  // Closes the pipe and waits for the child, killing its group once the time limit has
  // passed or the agent is stopping. The wait status, or -1 when nothing ran. Harmless when called
  // twice.
  int Finish() { return m_child.Finish(); }

  // True once the time limit was reached and the child killed.
  bool TimedOut() const { return m_child.TimedOut(); }
  // True once the child was killed because the agent is stopping.
  bool Stopped() const { return m_child.Stopped(); }
  pid_t GetPid() const { return m_child.GetPid(); }

 private:
  CChildRun m_child;
};

#endif  // VELMAR_MONITOR_ISQLPROC_H_
