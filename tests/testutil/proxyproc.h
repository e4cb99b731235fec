// proxyproc.h
//
// Proxies on loopback for the proxy-chain tests: the Python stubs of tests/stubs/proxystub.py
// (SOCKS4, SOCKS5 and HTTP, with the answers no packaged proxy gives), tinyproxy as a real HTTP
// CONNECT proxy and microsocks as a real SOCKS5 proxy. Each runs as a child process that ends
// with the object.
#ifndef VELMAR_TESTS_TESTUTIL_PROXYPROC_H_
#define VELMAR_TESTS_TESTUTIL_PROXYPROC_H_

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/loopback.h"
#include "testutil/peerproc.h"

extern char** environ;

namespace testutil {

inline std::string ProxyStubPath() {
  return std::string(VELMAR_SOURCE_DIR) + "/tests/stubs/proxystub.py";
}

inline bool ProgramInstalled(const char* path) { return access(path, X_OK) == 0; }

// The TCP port a process listens on (the first one found), or 0.
inline int ListeningPort(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[128] = {};
      const std::string link = fdDir + "/" + e->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      unsigned long inode = 0;
      if (n > 0 && sscanf(target, "socket:[%lu]", &inode) == 1)
        inodes.insert(std::to_string(inode));
    }
    closedir(d);
  }
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "0A" && inodes.count(inode) != 0) {
      return static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return 0;
}

// A child process with its output on /dev/null, killed with the object.
class ProxyProcess {
 public:
  ProxyProcess() = default;
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;
  ~ProxyProcess() { Stop(); }

  bool Spawn(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return m_pid > 0;
  }

  // Waits until the child listens (its port) or has ended (0), at most 20 seconds.
  int WaitListening() {
    for (int i = 0; i < 2000; ++i) {
      if (int port = ListeningPort(m_pid); port > 0) return port;
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  void Stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
  }

  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

// A free loopback port: bound with port 0 and released, for a program that cannot be told to
// pick its own port. The caller retries when the port is taken before the program binds it.
inline int FreeLoopbackPort() {
  int port = 0;
  Fd s = Listen(AF_INET, 1, &port);
  return s.get() >= 0 ? port : 0;
}

// tinyproxy in the foreground on a free loopback port; extraConfig adds configuration lines.
// The port, or 0.
inline int StartTinyproxy(ProxyProcess& proc, const std::string& dir,
                          const std::string& extraConfig = "") {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = FreeLoopbackPort();
    const std::string conf = dir + "/tinyproxy-" + std::to_string(port) + ".conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "Allow 127.0.0.1\nLogFile \"" << dir << "/tinyproxy-" << port
                        << ".log\"\nLogLevel Info\n"
                        << extraConfig;
    if (!proc.Spawn({"/usr/bin/tinyproxy", "-d", "-c", conf})) return 0;
    if (proc.WaitListening() == port) return port;
    proc.Stop();
  }
  return 0;
}

// microsocks on a loopback port of its own choice, asking for a user name and password.
inline int StartMicrosocks(ProxyProcess& proc, const std::string& user,
                           const std::string& password) {
  if (!proc.Spawn(
          {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0", "-u", user, "-P", password})) {
    return 0;
  }
  return proc.WaitListening();
}

// A Python stub proxy (see proxystub.py); its port, or -1. Its JSON lines describe the requests.
inline int StartProxyStub(PeerProcess& proc, const std::vector<std::string>& args) {
  std::vector<std::string> argv{kPython, ProxyStubPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return proc.StartProgram(argv) ? proc.ReadPort() : -1;
}

}  // namespace testutil

#endif  // VELMAR_TESTS_TESTUTIL_PROXYPROC_H_
