// mypopen.h
//
// MyPopen runs a shell command ("/bin/sh -c <command>") and reads its output or feeds its input
// line by line, writing every step to "mypopen.log": when it opened, how it ended, how long it
// ran and how many lines were read. Command texts in the log have their "-p" password masked.
//
// Two ways to run:
//   - Open / ReadLine / Close: the stream of a piped command (standard error to /dev/null);
//     Close waits for the command and gives its wait status.
//   - OpenP / GetP / CloseP / ClosePS: the caller knows the child's pid, can read without
//     blocking (GetP), close without waiting (CloseP gives the pid of a child that still runs)
//     and kill a child it started (ClosePS). A child that still runs when the object lets it go
//     is handed to the service frame (CSvcApp::AddUnwaitedChild), which reaps it once it ends.
//
// The shell interprets the whole command text: callers build commands only from their own
// constant texts, never from a value that comes from outside the program.
//
// CheckExclusion refuses a command whose program (a script) holds a line matching a pattern of
// forbidden commands. An object belongs to one thread.
#ifndef VELMAR_APP_MYPOPEN_H_
#define VELMAR_APP_MYPOPEN_H_

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

class MyPopen {
 public:
  MyPopen() = default;
  // Open (nothing when either is null).
  MyPopen(const char* command, const char* mode);
  // Close, then hands a child left running to the service frame.
  ~MyPopen();

  MyPopen(const MyPopen&) = delete;
  MyPopen& operator=(const MyPopen&) = delete;

  // Runs "<command> 2> /dev/null" with every quote of the command preceded by a backslash, for
  // reading ("r") or writing ("w"); the stream is unbuffered. While a stream is open, returns
  // it without starting anything. Null on failure.
  FILE* Open(const char* command, const char* mode, int unused = 0);
  // As Open, without the backslashes before quotes.
  FILE* OpenPlain(const char* command, const char* mode, void* unused = nullptr);
  // One line into buffer (newline kept, buffer zeroed first); null at the end of the output,
  // without a stream or buffer.
  char* ReadLine(char* buffer, int size);
  // Closes the stream and gives the command's wait status (0 when none was open). A stream of
  // OpenP goes to CloseP.
  int Close();

  // Runs "/bin/sh -c <command>"; mode "r" reads its output, any other mode feeds its input.
  // Null while a stream is open, on a null argument or when the child cannot start.
  FILE* OpenP(const char* command, const char* mode);
  // Reads one line without blocking, trying up to tries times (3 when tries <= 0) a second
  // apart; stops early once the child has ended. 1 a line, 0 none.
  int GetP(char* buffer, int size, int tries);
  // Closes the stream and reaps the child without waiting: the child's pid when it still runs
  // (it stays this object's until ClosePS or the object's end), otherwise 0.
  int CloseP();
  // Kills and reaps a child that this object started (the open stream's or the one CloseP left
  // running); the wait status, 0 for any other pid.
  int ClosePS(void* unused, pid_t pid);

  pid_t GetPid() const { return m_nPid; }
  int GetLineCount() const { return m_nCount; }

 private:
  friend int CheckExclusion(MyPopen* popen, const char* command, int unused, const char* pattern);

  FILE* OpenQuoted(const char* command, const char* mode, bool escapeQuotes);
  // Starts "/bin/sh -c <command>" with the pipe as its output (read) or input; the caller's end
  // of the pipe in *fd, the pid, or -1 when the child did not start.
  static pid_t Spawn(const char* command, bool read, int* fd);
  int WaitPlain();
  // The reap of a child without waiting: its pid once ended (status filled), 0 while it runs,
  // -1 when it cannot be reaped. A status already taken by GetP is given again.
  pid_t ReapNoWait(pid_t pid, int* status);
  void HandOffLeftChild();

  int64_t m_nStartTime = 0;
  char m_szCommand[256] = "";
  FILE* m_fp = nullptr;
  int32_t m_nPid = 0;
  FILE* m_fpNonBlock = nullptr;
  int32_t m_nCount = 0;

  // The child of Open's stream (waited for by Close).
  pid_t m_nPlainPid = 0;
  // A child that CloseP left running.
  pid_t m_nLeftPid = 0;
  // Set when GetP has reaped the child of OpenP; its wait status.
  bool m_bReaped = false;
  int m_nReapedStatus = 0;
};

// 1 when the command may run: its program (the command without a leading "LANG=C " or quote,
// cut at the last space or quote until an existing path remains) exists and, with a pattern
// given, none of its lines matches the pattern. Also marks every descriptor from 3 to 2047
// close-on-exec and records the command and the start time in popen.
int CheckExclusion(MyPopen* popen, const char* command, int unused, const char* pattern);

// 1 when pattern (extended, case-insensitive, newline-sensitive) matches text; a match is
// reported on the console or in the log.
int MatchShellExec(const char* text, const char* pattern, int toConsole);

// 1 when path exists.
int IsAccessible(const char* path);

// The console self-test of the runner; 1 when every step passed.
int MyPopenTest();

#endif  // VELMAR_APP_MYPOPEN_H_
