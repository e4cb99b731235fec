// stdcmd.h
//
// Runs a standard system command (ps, sar, free, uptime, ...) for the self-tests and hands its
// output back as lines. No shell: the command is an argument list whose first entry is the
// program's full path. The child gets LANG=C in its environment, so that numbers and column
// titles come in the form the parsers expect whatever the caller's locale.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// How long a standard command may run before it is killed.
inline constexpr std::chrono::seconds kStdCommandLimit{30};
// Longer output lines are cut to this many characters.
inline constexpr size_t kStdCommandLine = 1022;

// Runs argv and collects its output lines. 1 when the program was started (its output, however
// it ended, is in *lines), 0 when it is not an executable file or could not be started.
int RunStdCommand(const std::vector<std::string>& argv, std::vector<std::string>* lines);

// The first of the candidate commands that starts; its index, or -1 when none did.
int RunFirstStdCommand(const std::vector<std::vector<std::string>>& candidates,
                       std::vector<std::string>* lines);

// argv joined by blanks with "LANG=C " in front, as a log line names the command.
std::string StdCommandText(const std::vector<std::string>& argv);
