// peerproc.h
//
// Runs the manager peer (tests/peer/peer.py, a Python implementation of the manager's side of the
// protocol) as a child process and collects the JSON events it prints, one per line.
#ifndef VELMAR_TESTS_TESTUTIL_PEERPROC_H_
#define VELMAR_TESTS_TESTUTIL_PEERPROC_H_

#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace testutil {

inline const char* kPython = "/usr/bin/python3";
// How long a peer may take to start and reach its first step. The peer is a Python program,
// which a loaded machine can keep for many seconds before it runs; one that fails ends at once,
// so only a slow start waits this long.
constexpr int kPeerStartMillis = 120000;

inline std::string PeerScriptPath() {
  return std::string(VELMAR_SOURCE_DIR) + "/tests/peer/peer.py";
}

// Spawns argv with standard output on a pipe; the child's pid, or -1.
inline pid_t SpawnWithPipe(const std::vector<std::string>& argv, int* readEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("PYTHONDONTWRITEBYTECODE=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  *readEnd = fds[0];
  return pid;
}

// True when Debian's Python with python3-cryptography is there to run the peer.
inline bool PeerAvailable() {
  static const bool available = [] {
    if (access(kPython, X_OK) != 0) return false;
    int out = -1;
    pid_t pid = SpawnWithPipe({kPython, "-c", "import cryptography"}, &out);
    if (pid < 0) return false;
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

// "kind," n times, for the peer's decode lists.
inline std::string Repeat(const std::string& kind, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += kind + ",";
  return text;
}

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }

  // Starts "peer.py <args>".
  bool Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kPython, PeerScriptPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartProgram(argv);
  }

  // Starts argv as given (another script of the tests), with the same output handling.
  bool StartProgram(const std::vector<std::string>& argv) {
    m_pid = SpawnWithPipe(argv, &m_out);
    return m_pid > 0;
  }

  // The next output line without its newline; false at the end or after timeoutMs of silence.
  bool ReadLine(std::string* line, int timeoutMs = 20000) {
    for (;;) {
      size_t nl = m_buffered.find('\n');
      if (nl != std::string::npos) {
        *line = m_buffered.substr(0, nl);
        m_buffered.erase(0, nl + 1);
        return true;
      }
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      char buf[4096];
      ssize_t r = read(m_out, buf, sizeof buf);
      if (r <= 0) return false;
      m_buffered.append(buf, static_cast<size_t>(r));
    }
  }

  // The port of "PORT <n>", the first line of a server; -1 when it does not come. A server that
  // fails ends its output at once; the long wait only covers a slow start on a loaded machine.
  int ReadPort() {
    std::string line;
    int port = -1;
    if (ReadLine(&line, kPeerStartMillis) && sscanf(line.c_str(), "PORT %d", &port) == 1)
      return port;
    return -1;
  }

  // Reads every remaining event, waits for the exit and returns its status (-1 when killed).
  int Finish(int timeoutMs = 20000) {
    std::string line;
    while (ReadLine(&line, timeoutMs)) {
      Json::Value event;
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      std::string errors;
      if (reader->parse(line.data(), line.data() + line.size(), &event, &errors)) {
        events.push_back(event);
      }
    }
    int status = 0;
    if (m_pid > 0) {
      // Its output has ended: give it a few seconds to exit, then stop it.
      for (int i = 0; i < 500 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (kill(m_pid, 0) == 0 && waitpid(m_pid, &status, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
      }
      m_pid = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The events of a kind, in order.
  std::vector<Json::Value> Events(const std::string& kind) const {
    std::vector<Json::Value> out;
    for (const Json::Value& e : events) {
      if (e.get("event", "").asString() == kind) out.push_back(e);
    }
    return out;
  }

  // The codes of each reply, in order.
  std::vector<std::vector<int>> ReplyCodes() const {
    std::vector<std::vector<int>> replies;
    for (const Json::Value& reply : Events("reply")) {
      replies.emplace_back();
      for (const Json::Value& code : reply["codes"]) replies.back().push_back(code.asInt());
    }
    return replies;
  }

  std::vector<Json::Value> events;

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buffered;
};

// The connection that a peer client, started against listener, makes; -1 when none comes within
// kPeerStartMillis.
inline int AcceptPeer(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, kPeerStartMillis) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace testutil

#endif  // VELMAR_TESTS_TESTUTIL_PEERPROC_H_
