// burner.h
//
// A child that burns CPU under a command line of the test's choosing, for tests that hold a
// measured CPU rate against /proc. The measurement and its reference can never cover exactly
// the same span (a sample taken inside another process is seen only after it), so the child's
// rate has to be the same in both: it burns a fixed slice of CPU time, then sleeps, over and
// over, and runs at the highest priority when the test may raise it (root), so that it gets its
// slice as soon as it wakes however loaded the machine is. It takes about a quarter of one CPU:
// a child that kept a whole CPU at that priority would starve the processes beside it, the
// agents of other tests among them. Without the right to raise it, it runs at the test's own
// priority.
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
  // name becomes the last word of the child's command line.
  explicit Burner(const std::string& name) {
    const char* argv[] = {kPython, "-c", kLoop, name.c_str(), nullptr};
    if (posix_spawn(&pid_, kPython, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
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
  static constexpr const char* kPython = "/usr/bin/python3";
  // 20 ms of CPU time, then 60 ms of sleep.
  static constexpr const char* kLoop =
      "import time\n"
      "while True:\n"
      "    end = time.process_time() + 0.02\n"
      "    while time.process_time() < end:\n"
      "        pass\n"
      "    time.sleep(0.06)\n";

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
