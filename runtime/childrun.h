// childrun.h
//
// CChildRun runs one child program without a shell and hands its standard output back line by
// line. The program is given as an argument list (the program first); it is found along PATH or
// taken as the path given. It starts with standard input from /dev/null, standard output a pipe
// to the caller, standard error that of the caller; no other descriptor is inherited, the
// signal mask is empty, the signals the agent handles or ignores have their default actions,
// and the child leads a process group of its own.
//
// One time budget covers the whole run, from Start to the child's end: once it is spent the
// child's whole group is killed, so a hanging program cannot stall the thread that reads it. A
// run given a stop check (WatchStop) is ended the same way once the check says the caller is
// stopping.
//
//   CChildRun child;
//   if (child.Start({"/path/prog", "-v"}, CChildRun::kExactPath, limit) == 0) { ...errno... }
//   std::string line;
//   while (child.ReadLine(&line) == 1) { ... }
//   int status = child.Finish();      // the wait status; also done by the destructor
//
// A run may instead feed the child: with kFeedInput the pipe becomes the child's standard input
// and its standard output is that of the caller. Release hands the pipe and the child over to
// the caller, who then writes or reads, closes and reaps on its own.
//
// The child is waited for by the object itself (unless released); the service frame's
// SIGCHLD handling reaps only children registered with it, so it never takes this child's
// status. An object belongs to one thread.
#ifndef VELMAR_RUNTIME_CHILDRUN_H_
#define VELMAR_RUNTIME_CHILDRUN_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class CChildRun {
 public:
  // A line longer than this arrives in pieces of this size, each handed over as a line.
  static constexpr size_t kMaxLine = 64 * 1024;
  // How often a waiting run asks its stop check.
  static constexpr int kStopPollMs = 100;

  // How Start finds the program named first in the argument list.
  enum ProgramLookup { kSearchPath, kExactPath };
  // Which standard stream of the child the pipe is: its output, read by the caller (standard
  // input from /dev/null), or its input, written by the caller (standard output inherited).
  enum PipeEnd { kReadOutput, kFeedInput };

  CChildRun() = default;
  ~CChildRun();  // Finish

  CChildRun(const CChildRun&) = delete;
  CChildRun& operator=(const CChildRun&) = delete;

  // Asks stopping, at least every kStopPollMs while the run waits for output or for the child;
  // once it returns true the child's group is killed and the run ends as at the time limit.
  // Set before Start.
  void WatchStop(std::function<bool()> stopping) { m_stopping = std::move(stopping); }

  // Starts argv[0] with the arguments argv; the time limit runs from here. 1 started, 0 when
  // the list is empty, the child could not be started (errno tells why) or a run is still open.
  int Start(const std::vector<std::string>& argv, ProgramLookup lookup,
            std::chrono::milliseconds limit, PipeEnd pipe = kReadOutput);

  // Hands the caller end of the pipe (close-on-exec) to *fd and the child to the caller, who
  // must reap it; the object then holds no run. The child's pid, or -1 (and *fd -1) when none
  // runs.
  pid_t Release(int* fd);

  // Read runs only. The next output line without its line end (a last line without one
  // included). 1 a line, 0 the output has ended, -1 the time limit passed or the caller is
  // stopping (the child has been killed).
  int ReadLine(std::string* line);

  // Closes the pipe and waits for the child, killing its group once the time limit has
  // passed or the caller is stopping. The wait status, or -1 when nothing ran. Harmless when
  // called twice.
  int Finish();

  // True once the time limit was reached and the child killed.
  bool TimedOut() const { return m_bTimedOut; }
  // True once the child was killed because the caller is stopping.
  bool Stopped() const { return m_bStopped; }
  pid_t GetPid() const { return m_pid; }

 private:
  // Reads more output into the buffer: 1 bytes came, 0 end of output, -1 time limit.
  int Fill();
  int RemainingMs() const;
  // How long the next wait may last: the time left, no longer than kStopPollMs when a stop
  // check is set. 0 when the run must end: its group has then been killed.
  int NextWaitMs();
  bool StopRequested() const { return m_stopping && m_stopping(); }
  void Kill();

  pid_t m_pid = -1;
  int m_fd = -1;
  bool m_bEof = false;
  bool m_bTimedOut = false;
  bool m_bStopped = false;
  int m_nStatus = -1;
  std::function<bool()> m_stopping;
  std::chrono::steady_clock::time_point m_deadline;
  std::string m_buffer;
};

#endif  // VELMAR_RUNTIME_CHILDRUN_H_
