// Helpers of the whole-process tests of the service frame: a scratch tree with the test program
// copied under a chosen name, a key file of random values, and running the program with a
// chosen environment, standard input and deadline.
#ifndef VELMAR_TESTS_INTEGRATION_SVCTEST_UTIL_H_
#define VELMAR_TESTS_INTEGRATION_SVCTEST_UTIL_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace svctest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void Put(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

inline std::string RandomHex(size_t bytes) {
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned char c = static_cast<unsigned char>(urandom.get());
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// How long a run of the program may take before it is killed as hung.
inline constexpr int kRunMillis = 120000;

// Polls pred every 10 ms until it holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& pred, int millis = 5000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(millis);
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct KeyValues {
  std::string settingsKey;
  std::string settingsIv;
};

// Writes a key file with random values (mode 0600); returns the settings key and IV.
inline KeyValues WriteKeyFile(const std::string& path) {
  KeyValues keys{RandomHex(32), RandomHex(16)};
  std::string text = "# test keys\nSETTINGS_KEY=" + keys.settingsKey +
                     "\nSETTINGS_IV=" + keys.settingsIv + "\nLINK_KEY=" + RandomHex(32) +
                     "\nLINK_HELLO=" + RandomHex(8) +
                     "\nLINK_BANNER=" + RandomHex(9).substr(0, 17) +
                     "\nLINK_VERSION=" + RandomHex(8).substr(0, 15) +
                     "\nMANAGER_ID=" + RandomHex(4) + "\nMANAGER_PASSWORD=" + RandomHex(6) +
                     "\nDBPASS_KEY=" + RandomHex(8) + "\nDBPASS_DEFAULT_KEY=" + RandomHex(8) + "\n";
  Put(path, text, 0600);
  return keys;
}

struct Result {
  int status = -1;  // exit code, or 128 + signal, or -1 when it did not end in time
  std::string out;
  std::string err;
  std::string errPath;  // standard error's file, still written by a detached child
};

// A temporary tree (mode 0755, so that other users can reach what is copied into it):
//   bin/<name>   the program     base/<N>/   the work directory under VELMAR_PROGRAM_PATH
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/svctest.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) root_ = tmpl;
    chmod(root_.c_str(), 0755);
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/base");
    chmod((root_ + "/bin").c_str(), 0755);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& root() const { return root_; }
  std::string bin() const { return root_ + "/bin"; }
  std::string base() const { return root_ + "/base"; }

  // Copies program to bin/<name> with mode 0755; returns its path.
  std::string AddProgram(const std::string& program, const std::string& name) const {
    std::string path = bin() + "/" + name;
    fs::copy_file(program, path, fs::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    return path;
  }
  // Creates base/<N> (mode 0700) with a key file; returns the work directory.
  std::string AddWorkDir(const std::string& n, KeyValues* keys = nullptr) const {
    std::string work = base() + "/" + n;
    fs::create_directories(work);
    chmod(work.c_str(), 0700);
    KeyValues written = WriteKeyFile(work + "/" + n + ".key");
    if (keys != nullptr) *keys = written;
    return work;
  }

  // Runs argv (argv[0] is also the file run unless file is given) with exactly env, stdin from
  // the given text; kills it when it has not ended within millis (by default a bound that only
  // catches a hang: a sanitized program starts slowly on a loaded machine).
  Result Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& input = "", int millis = kRunMillis, const std::string& file = "",
             const std::function<void()>& inChild = nullptr) const {
    static int serial = 0;
    std::string stem = root_ + "/.run" + std::to_string(++serial);
    Put(stem + ".in", input);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string path = file.empty() ? argv[0] : file;
    pid_t pid = fork();
    if (pid == 0) {
      int in = open((stem + ".in").c_str(), O_RDONLY);
      int out = open((stem + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      int err = open((stem + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (chdir(root_.c_str()) != 0) _exit(126);
      if (inChild) inChild();
      execve(path.c_str(), args.data(), envp.data());
      _exit(127);
    }
    Result result;
    int status = 0;
    bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, millis);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.status = 128 + WTERMSIG(status);
    }
    result.out = Slurp(stem + ".out");
    result.err = Slurp(stem + ".err");
    result.errPath = stem + ".err";
    return result;
  }

  // The environment of a run: PATH, VELMAR_PROGRAM_PATH=base (unless withBase is false) and
  // extra entries.
  std::vector<std::string> Env(bool withBase = true,
                               const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    if (withBase) env.push_back("VELMAR_PROGRAM_PATH=" + base());
    env.insert(env.end(), extra.begin(), extra.end());
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const std::string prefix = std::string(name) + "=";
      bool given = false;
      for (const std::string& e : extra) given = given || e.starts_with(prefix);
      if (const char* value = getenv(name); value != nullptr && !given)
        env.push_back(prefix + value);
    }
    return env;
  }

 private:
  std::string root_;
};

}  // namespace svctest

#endif  // VELMAR_TESTS_INTEGRATION_SVCTEST_UTIL_H_
