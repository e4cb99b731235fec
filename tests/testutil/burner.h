// burner.h
//
// A child that burns CPU under a command line of the test's choosing, for tests that hold a
// measured CPU rate against /proc. The measurement and its reference can never cover exactly
// the same span (a sample taken inside another process is seen only after it), so the child's
// rate has to be the same in both: it runs at the highest priority when the test may raise it
// (root), which keeps it on a whole CPU however loaded the machine is. Without that right it
// runs at the test's own priority.
#ifndef VELMAR_TESTS_TESTUTIL_BURNER_H_
#define VELMAR_TESTS_TESTUTIL_BURNER_H_

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

extern char** environ;

namespace testutil {

class Burner {
 public:
  // name becomes the shell's $0, the last word of its command line.
  explicit Burner(const std::string& name) {
    const char* argv[] = {"/bin/sh", "-c", "while :; do :; done", name.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      return;
    }
    raised_ = setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), -20) == 0;
  }
  ~Burner() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Burner(const Burner&) = delete;
  Burner& operator=(const Burner&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child runs at the highest priority.
  bool raised() const { return raised_; }

 private:
  pid_t pid_ = -1;
  bool raised_ = false;
};

// The system's up time from /proc/uptime, in seconds (1/100 s resolution).
inline double UptimeSeconds() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  in >> seconds;
  return seconds;
}

}  // namespace testutil

#endif  // VELMAR_TESTS_TESTUTIL_BURNER_H_
