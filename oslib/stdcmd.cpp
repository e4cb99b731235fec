// stdcmd.cpp
#include "stdcmd.h"

#include <unistd.h>

#include "childrun.h"

namespace {

// env sets the variable for the one child without touching this process's environment,
// which other threads may be reading.
constexpr char kEnvProgram[] = "/usr/bin/env";

}  // namespace

int RunStdCommand(const std::vector<std::string>& argv, std::vector<std::string>* lines) {
  // Cleared first, so a run that fails or is refused leaves no earlier output behind.
  lines->clear();
  // access with X_OK on the path as given refuses a missing or non-executable program before any
  // child is started.
  if (argv.empty() || access(argv[0].c_str(), X_OK) != 0) return 0;
  // {"/bin/ps", "-e"} becomes {"/usr/bin/env", "LANG=C", "/bin/ps", "-e"}.
  std::vector<std::string> full{kEnvProgram, "LANG=C"};
  full.insert(full.end(), argv.begin(), argv.end());
  CChildRun child;
  if (child.Start(full, CChildRun::kExactPath, kStdCommandLimit) != 1) return 0;
  std::string line;
  while (child.ReadLine(&line) == 1) {
    if (line.size() > kStdCommandLine) line.resize(kStdCommandLine);
    lines->push_back(line);
  }
  child.Finish();
  return 1;
}

int RunFirstStdCommand(const std::vector<std::vector<std::string>>& candidates,
                       std::vector<std::string>* lines) {
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Each failed try clears lines, so on -1 lines is empty, and on success it holds only the
    // started command's output.
    if (RunStdCommand(candidates[i], lines) == 1) return static_cast<int>(i);
  }
  return -1;
}

std::string StdCommandText(const std::vector<std::string>& argv) {
  std::string text = "LANG=C";
  for (const std::string& a : argv) text += " " + a;
  return text;
}
