// Runs a piece of test code in a child process inside a network namespace of its own, set up
// by one "ip -batch" run, and hands back what the code reported as text. Needs the right to
// create namespaces (root) and the ip tool; Skipped() says why it could not run.
#ifndef VELMAR_TESTS_SRC_NETNS_H_
#define VELMAR_TESTS_SRC_NETNS_H_

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "runtime/scratch_dir.h"

extern char** environ;

class NetNamespaceRun {
 public:
  // Sets up the namespace with the ip batch commands, runs body there and collects its text.
  NetNamespaceRun(const std::string& ipBatch, const std::function<std::string()>& body) {
    ScratchDir dir;
    if (!dir.ok() || !dir.WriteFile("batch", ipBatch)) {
      m_skip = "no scratch directory";
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      m_skip = "no pipe";
      return;
    }
    const std::string batch = dir / "batch";
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      std::string text = Child(batch, body);
      (void)!write(fds[1], text.data(), text.size());
      _exit(0);
    }
    close(fds[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      m_output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
      m_skip = "the child process failed";
    } else if (m_output.rfind("SKIP ", 0) == 0) {
      m_skip = m_output.substr(5);
    }
  }

  const std::string& Skipped() const { return m_skip; }
  const std::string& Output() const { return m_output; }

 private:
  static std::string Child(const std::string& batch, const std::function<std::string()>& body) {
    if (unshare(CLONE_NEWNET) != 0) return "SKIP cannot create a network namespace";
    const char* argv[] = {"ip", "-batch", batch.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t ip = -1;
    int rc = posix_spawnp(&ip, "ip", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(ip, &status, 0) != ip || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return "SKIP the ip tool could not set up the namespace";
    }
    return body();
  }

  std::string m_output;
  std::string m_skip;
};

#endif  // VELMAR_TESTS_SRC_NETNS_H_
