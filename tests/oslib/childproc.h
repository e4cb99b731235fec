// ChildProc runs the controlled child (proc_child.cpp) with the given arguments and talks
// to it through two pipes: every command returns once the child has carried it out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

class ChildProc {
 public:
  explicit ChildProc(std::vector<std::string> args = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> all{VELMAR_PROC_CHILD};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_to = in[1];
    m_from = out[0];
  }

  ~ChildProc() {
    if (m_to >= 0) close(m_to);
    if (m_from >= 0) close(m_from);
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }

  ChildProc(const ChildProc&) = delete;
  ChildProc& operator=(const ChildProc&) = delete;

  pid_t pid() const { return m_pid; }

  // Sends one command and waits (at most 20 s) for the child's answer.
  std::string Send(const std::string& cmd) {
    const std::string line = cmd + "\n";
    if (write(m_to, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string reply;
    char c;
    pollfd pfd{m_from, POLLIN, 0};
    while (poll(&pfd, 1, 20000) == 1 && read(m_from, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }

  // Stops the child and returns once the kernel has stopped it.
  bool Stop() {
    int status = 0;
    return kill(m_pid, SIGSTOP) == 0 && waitpid(m_pid, &status, WUNTRACED) == m_pid &&
           WIFSTOPPED(status);
  }

  bool Continue() {
    int status = 0;
    return kill(m_pid, SIGCONT) == 0 && waitpid(m_pid, &status, WCONTINUED) == m_pid;
  }

  // Ends the child with the status and returns once it is a zombie (not reaped).
  bool BecomeZombie(int code) {
    const std::string line = "exit " + std::to_string(code) + "\n";
    if (write(m_to, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) == 0;
  }

  // Waits for the end of the child and collects it; returns the wait status.
  int Reap() {
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_reaped = true;
    return status;
  }

 private:
  pid_t m_pid = -1;
  int m_to = -1;
  int m_from = -1;
  bool m_reaped = false;
};
