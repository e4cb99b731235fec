// procname.h
//
// Finding the program's own processes by name, for the running check of the start and for the
// options -stop, -kill and -show.
//
// A process is named N when its command name (/proc/<pid>/stat) equals N, or when the base name
// of its command line (/proc/<pid>/cmdline) does. Because a command line such as
// "less /opt/agent/velmar-agent" also has that base name, a process only counts as one of the
// program's own when, in addition, its executable (/proc/<pid>/exe) is the same path as the
// caller's own executable; a program file replaced on disk (shown as "<path> (deleted)") still
// counts. Zombies count as ended.
#ifndef VELMAR_RUNTIME_PROCNAME_H_
#define VELMAR_RUNTIME_PROCNAME_H_

#include <sys/types.h>

#include <string>
#include <string_view>

// The head of /proc/<pid>/stat: the pid, the command name (up to the last ')') and the state.
struct ProcStatHead {
  pid_t pid = 0;
  std::string name;
  char state = '?';
};

// Reads at most max bytes of a small file such as one of /proc; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path, size_t max);

// Reads the head of /proc/<pid>/stat; false when the file cannot be read or parsed.
bool ReadProcStatHead(pid_t pid, ProcStatHead* head);

// The command line as one printable text: a non-printable byte followed by a printable one
// becomes a blank, carriage return and line feed become '?', the text ends at the first zero
// byte and trailing white space is cut.
std::string MakeCmdlinePrintable(std::string_view raw);

// The base name of a printable command line: what follows its last '/' or '\' (all of it when
// there is none), up to the first blank after that character.
std::string CmdlineBaseName(std::string_view text);

// 1 when the command name or the command line's base name of pid is name and the pid read back
// from /proc matches; -1 otherwise (also for pid <= 0, an empty name or an unreadable stat file).
int ProcessNameMatches(const char* name, pid_t pid);

// True when /proc/<pid>/exe names the same file path as the caller's own executable. When the
// caller's own executable cannot be read, every process passes.
bool IsSameProgramImage(pid_t pid);

// 1 when pid is a live (not zombie) process of this program named name; 0 for the own pid.
int IsProcessAlive(const char* name, pid_t pid);

// Sends sig to every live process of this program named name, except the caller and its parent.
// Returns the pid of the last match, -1 when none matched or /proc could not be read. With a
// negative sig nothing is sent and the number of matches is returned.
pid_t SignalProcessesByName(const char* name, int sig);

// -1 when SignalProcessesByName gave a negative result, else 0.
int SignalByName(const char* name, int sig);

// kill(2); its result.
int SendSignal(pid_t pid, int sig);

#endif  // VELMAR_RUNTIME_PROCNAME_H_
