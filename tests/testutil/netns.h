// netns.h
//
// Private network namespaces for tests that need real traffic between hosts: each NetNs is a
// namespace of its own (named after the test process, so that parallel test processes never
// collide), veth links join two of them, and NsEnter moves the calling thread into one for the
// time of a scope, so that sockets made there live in it. Everything stays inside namespaces
// that the test made; deleting a namespace deletes the veth ends in it.
//
// Namespaces left behind by a test process that died are deleted when the next one starts.
// Everything here needs root and the ip tool; NetnsUnavailable says why not.
#ifndef VELMAR_TESTS_TESTUTIL_NETNS_H_
#define VELMAR_TESTS_TESTUTIL_NETNS_H_

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace testutil {

// Starts argv[0] (looked up on PATH) without a shell, standard input, output and error on
// /dev/null; the child's pid, or -1.
inline pid_t SpawnQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs argv[0] (looked up on PATH) without a shell, output discarded; the exit status or -1.
inline int RunQuiet(const std::vector<std::string>& args) {
  const pid_t pid = SpawnQuiet(args);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string NetnsPrefix() { return "vlm" + std::to_string(getpid()) + "-"; }

// Deletes the namespaces of test processes that no longer run.
inline void DeleteStaleNetns() {
  DIR* d = opendir("/run/netns");
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("vlm", 0) != 0) continue;
    const pid_t pid = static_cast<pid_t>(atol(name.c_str() + 3));
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(d);
  for (const auto& name : stale) RunQuiet({"ip", "netns", "del", name});
}

// Empty when this process can make network namespaces; else the reason to skip.
inline std::string NetnsUnavailable() {
  if (geteuid() != 0) return "needs root (raw sockets and network namespaces); skipped";
  DeleteStaleNetns();
  const std::string probe = NetnsPrefix() + "probe";
  if (RunQuiet({"ip", "netns", "add", probe}) != 0) {
    return "cannot create a network namespace with 'ip netns add'; skipped";
  }
  RunQuiet({"ip", "netns", "del", probe});
  return "";
}

class NetNs {
 public:
  explicit NetNs(const std::string& tag) : m_name(NetnsPrefix() + tag) {
    m_ok = RunQuiet({"ip", "netns", "add", m_name}) == 0 && Ip({"link", "set", "lo", "up"});
  }
  ~NetNs() { RunQuiet({"ip", "netns", "del", m_name}); }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return m_ok; }
  const std::string& name() const { return m_name; }
  std::string path() const { return "/run/netns/" + m_name; }

  // "ip -n <name> args..."; true on success.
  bool Ip(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"ip", "-n", m_name};
    all.insert(all.end(), args.begin(), args.end());
    return RunQuiet(all) == 0;
  }

  // Writes a sysctl of this namespace, such as "net/ipv4/ip_forward".
  bool Sysctl(const std::string& key, const std::string& value) const;

  // A link to peer: devices named after the process and idx, each side given its addresses
  // ("10.1.1.1/24", "fd00::1/64"; IPv6 addresses skip duplicate detection). The device names
  // go to the destinations given.
  bool Link(NetNs& peer, int idx, const std::vector<std::string>& mine,
            const std::vector<std::string>& theirs, std::string* myDev = nullptr,
            std::string* peerDev = nullptr) {
    const std::string base = "v" + std::to_string(getpid()) + "x" + std::to_string(idx);
    const std::string a = base + "a";
    const std::string b = base + "b";
    if (!Ip({"link", "add", a, "type", "veth", "peer", "name", b, "netns", peer.name()})) {
      return false;
    }
    if (myDev != nullptr) *myDev = a;
    if (peerDev != nullptr) *peerDev = b;
    return AddAddresses(a, mine) && peer.AddAddresses(b, theirs) && Ip({"link", "set", a, "up"}) &&
           peer.Ip({"link", "set", b, "up"});
  }

  // A host that never answers: a permanent neighbour entry with a hardware address that no
  // device has, so that packets to ip leave on dev and are dropped by the peer's device.
  bool Silent(const std::string& ip, const std::string& dev) const {
    return Ip(
        {"neigh", "replace", ip, "lladdr", "02:00:5e:10:00:99", "dev", dev, "nud", "permanent"});
  }

 private:
  bool AddAddresses(const std::string& dev, const std::vector<std::string>& addrs) const {
    for (const auto& a : addrs) {
      std::vector<std::string> args{"addr", "add", a, "dev", dev};
      if (a.find(':') != std::string::npos) args.push_back("nodad");
      if (!Ip(args)) return false;
    }
    return true;
  }

  std::string m_name;
  bool m_ok = false;
};

// Moves the calling thread into a namespace until the end of the scope.
class NsEnter {
 public:
  explicit NsEnter(const NetNs& ns) {
    m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
    m_ok = m_home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~NsEnter() {
    if (m_home >= 0) {
      if (m_ok) setns(m_home, CLONE_NEWNET);
      close(m_home);
    }
  }
  NsEnter(const NsEnter&) = delete;
  NsEnter& operator=(const NsEnter&) = delete;
  bool ok() const { return m_ok; }

 private:
  int m_home = -1;
  bool m_ok = false;
};

inline bool NetNs::Sysctl(const std::string& key, const std::string& value) const {
  NsEnter in(*this);
  if (!in.ok()) return false;
  std::ofstream f("/proc/sys/" + key);
  f << value << "\n";
  f.flush();
  return static_cast<bool>(f);
}

// A child process run inside a namespace with "ip netns exec", killed at the end of the scope.
class NsChild {
 public:
  NsChild(const NetNs& ns, const std::vector<std::string>& args) {
    std::vector<std::string> all{"ip", "netns", "exec", ns.name()};
    all.insert(all.end(), args.begin(), args.end());
    m_pid = SpawnQuiet(all);
  }
  ~NsChild() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  NsChild(const NsChild&) = delete;
  NsChild& operator=(const NsChild&) = delete;
  bool ok() const { return m_pid > 0; }

 private:
  pid_t m_pid = -1;
};

}  // namespace testutil

#endif  // VELMAR_TESTS_TESTUTIL_NETNS_H_
