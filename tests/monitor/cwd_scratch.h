// A scratch directory that is also the current directory for the test's lifetime (the database
// layer writes its log file into the current directory).
#ifndef VELMAR_TESTS_MONITOR_CWD_SCRATCH_H_
#define VELMAR_TESTS_MONITOR_CWD_SCRATCH_H_

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/scratch_dir.h"

class CwdScratch : public ScratchDir {
 public:
  CwdScratch() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) != nullptr) old_ = cwd;
    entered_ = ok() && chdir(path().c_str()) == 0;
  }
  ~CwdScratch() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) old_.clear();
  }
  bool entered() const { return entered_; }

  // The whole file below the directory, or "" when it cannot be read.
  std::string Read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string old_;
  bool entered_ = false;
};

#endif  // VELMAR_TESTS_MONITOR_CWD_SCRATCH_H_
