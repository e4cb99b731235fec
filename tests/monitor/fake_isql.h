// A scratch work directory with a fake isql tool first on PATH and the logger writing into the
// directory, for the command-mode tests that need no database. The default fake prints the SQL
// file it is given, so that a test's "SQL file" is the output the parser reads.
#ifndef VELMAR_TESTS_MONITOR_FAKE_ISQL_H_
#define VELMAR_TESTS_MONITOR_FAKE_ISQL_H_

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cmdmode.h"
#include "runtime/scratch_dir.h"
#include "vlog.h"

// Prints the file that follows -f.
inline constexpr char kCatIsql[] =
    "#!/bin/sh\n"
    "while [ $# -gt 1 ]; do\n"
    "  if [ \"$1\" = -f ]; then exec cat \"$2\"; fi\n"
    "  shift\n"
    "done\n"
    "exit 2\n";

class FakeIsqlDir : public ScratchDir {
 public:
  explicit FakeIsqlDir(const std::string& script = kCatIsql) {
    const char* current = std::getenv("PATH");
    if (current != nullptr) old_path_ = current;
    ok_ = ok() && WriteFile("bin/isql", script, 0755) && WriteFile("logs/.keep", "") &&
          setenv("PATH", ((*this / "bin") + ":" + old_path_).c_str(), 1) == 0;
    CreateLogger("velmar-test", "svc.log");
    GetLogger()->SetLogDir((path() + "/logs/").c_str());
  }
  ~FakeIsqlDir() {
    setenv("PATH", old_path_.c_str(), 1);
    DestroyLogger();
  }

  bool ready() const { return ok_; }

  // Writes a command-mode file below cmdmode_sql/.
  bool WriteSql(const std::string& name, const std::string& text) const {
    return WriteFile(std::string(kCmdModeSqlDir) + name, text);
  }
  // The whole log file, "" when there is none.
  std::string Log(const std::string& name) const {
    std::ifstream in(*this / ("logs/" + name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  sCmdModeEnv Env(const char* password = "secret") {
    password_ = password;
    return sCmdModeEnv{path().c_str(), sIsqlLogin{"127.0.0.1", "agent", password_.c_str()}};
  }

 private:
  std::string old_path_;
  std::string password_;
  bool ok_ = false;
};

#endif  // VELMAR_TESTS_MONITOR_FAKE_ISQL_H_
