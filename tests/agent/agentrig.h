// agentrig.h
//
// A running velmar-agent for one test: the program copied into a scratch tree under a name of
// its own, its work directory with a generated key file and a legacy settings file (which the
// agent migrates into its encrypted settings at start), free ports, and the process pair that
// the start leaves behind. The test process becomes a child subreaper, so the detached watchdog
// is its child and its exit status can be collected.
#ifndef VELMAR_TESTS_AGENT_AGENTRIG_H_
#define VELMAR_TESTS_AGENT_AGENTRIG_H_

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "integration/svctest_util.h"
#include "testutil/peerproc.h"
#include "testutil/tcptable.h"

namespace agenttest {

using namespace svctest;

// How long the rig waits for an event before it calls the run hung. Every wait of the rig ends
// at the event itself; this bound only catches a hang, so it lies far beyond what a loaded
// machine (the suite at three times the cores) can cost: a test never depends on it.
constexpr int kHangMs = 120000;

// A TCP port on 127.0.0.1 that is free for TCP and UDP at the moment of the call.
inline int FreePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(tcp);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool udpFree = bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(udp);
    if (port > 0 && udpFree) return port;
  }
  return -1;
}

// NAME=VALUE lines of a key file.
inline std::map<std::string, std::string> ReadKeyFile(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// TCP connections that process pid holds open to a remote port, as rows of the system's
// connection tables: its socket descriptors matched by inode. A socket leaves the list the
// moment the process closes it, whatever the other end does. The tables are read in pieces
// while connections come and go, so a row can show up twice: each socket counts once.
inline std::vector<std::string> ConnectionsTo(pid_t pid, int port) {
  std::set<std::string> inodes;
  std::error_code ec;
  const fs::directory_iterator end;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != end;
       it.increment(ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    if (!linkError && target.starts_with("socket:[") && target.ends_with("]")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::map<std::string, std::string> rows;  // inode: row
  for (const testutil::TcpRow& row : testutil::TcpRows()) {
    if (row.remotePort == port && inodes.count(row.inode) != 0) rows[row.inode] = row.line;
  }
  std::vector<std::string> open;
  for (const auto& [inode, row] : rows) open.push_back(row);
  return open;
}

inline std::string HexToBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The time of the first line of a log file that holds text, from the line's own time stamp
// (local time, whole seconds); -1 when there is none.
inline time_t FirstLogTime(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    std::tm local{};
    if (strptime(line.c_str(), "%y/%m/%d %H:%M:%S", &local) == nullptr) return -1;
    local.tm_isdst = -1;
    return mktime(&local);
  }
  return -1;
}

// The text of every sanitizer report in dir (the files "sanitizer.<pid>" that a log path of
// dir + "/sanitizer" gives).
inline std::string SanitizerReports(const std::string& dir) {
  std::string reports;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("sanitizer.")) {
      reports += Slurp(entry.path().string());
    }
  }
  return reports;
}

class AgentRig {
 public:
  static constexpr const char* kName = "vagent";

  AgentRig() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    program_ = scratch_.AddProgram(AGENT_PROGRAM, kName);
    work_ = scratch_.AddWorkDir(kName);
    hostPort_ = FreePort();
  }
  ~AgentRig() { Kill(); }
  AgentRig(const AgentRig&) = delete;
  AgentRig& operator=(const AgentRig&) = delete;

  const std::string& work() const { return work_; }
  // The installed program file (a copy of the agent under the rig's name).
  const std::string& program() const { return program_; }
  // A directory of the scratch tree outside the work directory, for the test's own files.
  std::string scratchDir() const { return scratch_.root(); }
  std::string keyFile() const { return work_ + "/" + kName + ".key"; }
  int hostPort() const { return hostPort_; }

  // The peer's first arguments for a manager client connecting to this agent's port.
  std::vector<std::string> PeerConnectArgs() const {
    return {"connect",
            "--keyfile",
            keyFile(),
            "--host",
            "127.0.0.1",
            "--port",
            std::to_string(hostPort())};
  }
  // The peer's first arguments for a manager that takes every session the agent opens until it
  // is stopped, waiting at most acceptTimeout seconds for the next one.
  std::vector<std::string> PeerManagerArgs(int acceptTimeout) const {
    return {"manager",
            "--keyfile",
            keyFile(),
            "--count",
            "0",
            "--accept-timeout",
            std::to_string(acceptTimeout)};
  }
  pid_t watchdog() const { return watchdog_; }
  pid_t worker() const { return worker_; }

  // Writes the legacy settings file "NAME = VALUE" that the agent migrates at its first start.
  void WriteSettings(const std::map<std::string, std::string>& settings) const {
    std::string text;
    for (const auto& [name, value] : settings) text += name + " = " + value + "\n";
    Put(work_ + "/" + kName + ".ini", text);
  }

  // Runs the program with args (none: the service start); the first process's result.
  Result Command(const std::vector<std::string>& args, int millis = kHangMs) const {
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string asan =
        "ASAN_OPTIONS=detect_leaks=0:log_path=" + scratch_.root() + "/sanitizer";
    return scratch_.Run(argv, WithOverrides(scratch_.Env(true, {asan})), "", millis);
  }

  // An environment entry "NAME=VALUE" for every later command; it replaces the entry of that
  // name the rig would give (PATH, ASAN_OPTIONS, ...) or is added.
  void SetEnv(const std::string& entry) { overrides_.push_back(entry); }

  // Runs another program (an oracle such as openssl) with the scratch tree's plain environment.
  Result Tool(const std::vector<std::string>& argv, int millis = kHangMs) const {
    return scratch_.Run(argv, scratch_.Env(false), "", millis);
  }

  // Starts the service and waits until the pid file names a live watchdog and worker.
  bool Start() {
    start_ = Command({});
    if (start_.status != 0) return false;
    return WaitUntil(
        [this] {
          auto [w, c] = PidFileEntries();
          if (w <= 0 || c <= 0 || kill(w, 0) != 0 || kill(c, 0) != 0) return false;
          watchdog_ = w;
          worker_ = c;
          return true;
        },
        kHangMs);
  }
  const Result& startResult() const { return start_; }

  // Waits until the pid file names a live worker other than the current one (the worker the
  // watchdog started after a restart), which then becomes the current worker.
  bool WaitNewWorker(int millis) {
    return WaitUntil(
        [this] {
          auto [w, c] = PidFileEntries();
          if (w != watchdog_ || c <= 0 || c == worker_ || kill(c, 0) != 0) return false;
          worker_ = c;
          return true;
        },
        millis);
  }

  // True while a socket listens at HOSTPORT: a row in the LISTEN state (0A) for the port in the
  // system's TCP tables. A bind alone (the listener binds before it listens) or the closing
  // connections of an earlier worker do not count.
  bool Listening() const {
    const std::vector<testutil::TcpRow> rows = testutil::TcpRows();
    return std::any_of(rows.begin(), rows.end(), [this](const testutil::TcpRow& row) {
      return row.state == testutil::kTcpListen && row.localPort == hostPort_;
    });
  }
  // Waits until the agent listens at HOSTPORT; false when it never does.
  bool WaitListening() const {
    return WaitUntil([this] { return Listening(); }, kHangMs);
  }

  // Waits for the watchdog (our child) to end; its exit status, or -1 on a time-out or a signal.
  int WaitWatchdog(int millis) {
    int status = 0;
    bool ended =
        WaitUntil([&] { return waitpid(watchdog_, &status, WNOHANG) == watchdog_; }, millis);
    if (!ended) return -1;
    watchdog_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string ServiceLog() const { return Slurp(work_ + "/" + kName + ".log"); }
  std::string Log(const std::string& file) const { return Slurp(work_ + "/" + file); }
  // Waits until the service log holds text; false after millis.
  bool WaitServiceLog(const std::string& text, int millis = kHangMs) const {
    return WaitLog(std::string(kName) + ".log", text, millis);
  }
  // Waits until the log file of the work directory holds text; false after millis.
  bool WaitLog(const std::string& file, const std::string& text, int millis = kHangMs) const {
    return WaitUntil([&] { return Log(file).find(text) != std::string::npos; }, millis);
  }

  // SIGTERM to the worker without waiting for its end (see WaitWatchdog); false when there is
  // no worker to signal.
  bool Terminate() {
    const bool sent = worker_ > 0 && kill(worker_, SIGTERM) == 0;
    worker_ = 0;
    return sent;
  }

  // SIGTERM to the worker; the watchdog's exit status (see WaitWatchdog).
  // Every stop also looks for AddressSanitizer reports: the daemon's standard error is
  // /dev/null, and a report (a memory fault, or a crash that the sanitizer catches) otherwise
  // shows only as an exit status of 1.
  int Stop(int millis = kHangMs) {
    const int status = Terminate() ? WaitWatchdog(millis) : -1;
    EXPECT_EQ(SanitizerReports(), "");
    return status;
  }

  // The text of every AddressSanitizer report the agent's processes wrote so far.
  std::string SanitizerReports() const { return agenttest::SanitizerReports(scratch_.root()); }

  // The settings file deciphered with the key file's values (ARIA-256-CBC, zero padding), as
  // JSON text; empty when it cannot be read.
  std::string SettingsText() const {
    auto keys = ReadKeyFile(keyFile());
    const std::string key = HexToBytes(keys["SETTINGS_KEY"]);
    const std::string iv = HexToBytes(keys["SETTINGS_IV"]);
    const std::string data = Slurp(work_ + "/" + kName + ".eini");
    if (data.empty() || key.size() != 32 || iv.size() != 16) return "";
    std::string plain(data.size() + 16, '\0');
    int n = 0, m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aria_256_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    plain.resize(static_cast<size_t>(n + m));
    return plain.substr(0, plain.find('\0'));
  }

  // Every regular file below the work directory except the key file, with its content.
  std::map<std::string, std::string> WrittenFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(work_)) {
      if (!entry.is_regular_file() || entry.path() == keyFile()) continue;
      files[entry.path().string()] = Slurp(entry.path().string());
    }
    return files;
  }

  void Kill() {
    for (pid_t pid : {worker_, watchdog_}) {
      if (pid > 0) kill(pid, SIGKILL);
    }
    if (watchdog_ > 0) waitpid(watchdog_, nullptr, 0);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    watchdog_ = worker_ = 0;
  }

 private:
  // The watchdog and worker pids of the pid file; -1 where one is missing.
  std::pair<int, int> PidFileEntries() const {
    int w = -1, c = -1;
    std::istringstream in(Slurp(work_ + "/" + std::string(kName) + ".pid"));
    std::string tag;
    in >> tag >> w >> tag >> c;
    return {w, c};
  }

  std::vector<std::string> WithOverrides(std::vector<std::string> env) const {
    for (const std::string& entry : overrides_) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(entry);
    }
    return env;
  }

  Scratch scratch_;
  std::vector<std::string> overrides_;
  std::string program_;
  std::string work_;
  int hostPort_ = -1;
  Result start_;
  pid_t watchdog_ = 0;
  pid_t worker_ = 0;
};

// The texts that must never appear in a file the agent writes: every key file value (the hex
// ones also as the bytes they stand for) and the plain database password.
inline std::vector<std::pair<std::string, std::string>> Secrets(const std::string& keyFile,
                                                                const std::string& dbPass) {
  std::vector<std::pair<std::string, std::string>> secrets{{"DBPASS", dbPass}};
  for (const auto& [name, value] : ReadKeyFile(keyFile)) {
    secrets.emplace_back(name, value);
    if (name == "SETTINGS_KEY" || name == "SETTINGS_IV" || name == "LINK_KEY") {
      secrets.emplace_back(name + " bytes", HexToBytes(value));
    }
  }
  return secrets;
}

// Expects every file (path to content) to hold none of the secrets.
inline void ExpectNoSecrets(const std::map<std::string, std::string>& files,
                            const std::vector<std::pair<std::string, std::string>>& secrets) {
  for (const auto& [path, content] : files) {
    for (const auto& [name, value] : secrets) {
      EXPECT_EQ(content.find(value), std::string::npos) << name << " found in " << path;
    }
  }
}

// The names of the secrets that the writable memory of process pid holds, read through
// /proc/<pid>/mem; false when that memory cannot be read. Mappings above 1 GiB (the sanitizers'
// shadow, almost all of it never touched) are left out.
inline bool SecretsInMemory(pid_t pid,
                            const std::vector<std::pair<std::string, std::string>>& secrets,
                            std::set<std::string>* found) {
  const std::string base = "/proc/" + std::to_string(pid);
  const int fd = open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t longest = 1;
  for (const auto& [name, value] : secrets) longest = std::max(longest, value.size());
  constexpr size_t kChunk = 1 << 20;
  constexpr size_t kLargest = size_t{1} << 30;
  std::string buffer;
  bool readAny = false;
  std::istringstream maps(Slurp(base + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    std::istringstream row(line);
    std::string range, perms;
    row >> range >> perms;
    const size_t dash = range.find('-');
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w' || dash == std::string::npos ||
        line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) {
      continue;
    }
    const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - start > kLargest) continue;
    // Chunks overlap by the longest secret, so that none is missed at a chunk's edge.
    for (uint64_t at = start; at < end; at += kChunk) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(end - at, kChunk + longest));
      buffer.resize(want);
      const ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(at));
      if (n <= 0) continue;
      readAny = true;
      const std::string_view got(buffer.data(), static_cast<size_t>(n));
      for (const auto& [name, value] : secrets) {
        if (!value.empty() && got.find(value) != std::string_view::npos) found->insert(name);
      }
    }
  }
  close(fd);
  return readAny;
}

// Reads events until one of the kind; a null value when the peer ends first.
inline Json::Value ReadEvent(testutil::PeerProcess& peer, const std::string& kind) {
  std::string line;
  while (peer.ReadLine(&line, kHangMs)) {
    Json::Value event;
    std::istringstream in(line);
    if (Json::parseFromStream(Json::CharReaderBuilder(), in, &event, nullptr) &&
        event.get("event", "").asString() == kind) {
      return event;
    }
  }
  return Json::Value();
}

// Reads the peer's events into events until done(events) holds; false when the peer ends or the
// time is up first.
inline bool ReadEventsUntil(testutil::PeerProcess& peer, std::vector<Json::Value>& events,
                            const std::function<bool(const std::vector<Json::Value>&)>& done,
                            int millis) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(millis);
  std::string line;
  while (!done(events)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !peer.ReadLine(&line, static_cast<int>(left))) return false;
    Json::Value event;
    std::istringstream in(line);
    if (Json::parseFromStream(Json::CharReaderBuilder(), in, &event, nullptr)) {
      events.push_back(event);
    }
  }
  return true;
}

}  // namespace agenttest

#endif  // VELMAR_TESTS_AGENT_AGENTRIG_H_
