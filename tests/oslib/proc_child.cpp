// A process whose figures the OS-metrics tests control. It reads one command per line on
// standard input and answers "ok" (or an error text) on standard output once the command
// has taken effect, so the test never has to guess with sleeps.
//
//   busy N    start N threads that spin until "idle"
//   idle      stop the spinning threads
//   mem N     allocate N MiB and touch every page
//   fds K     open K more descriptors
//   nice N    set the nice value to N
//   name X    set the kernel's short name (prctl PR_SET_NAME)
//   read N    read N bytes from /dev/zero
//   exit N    end with status N
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_spin{false};
std::vector<std::thread> g_threads;
std::vector<char*> g_blocks;

void Busy(int n) {
  g_spin = true;
  for (int i = 0; i < n; ++i) {
    g_threads.emplace_back([] {
      volatile unsigned long x = 0;
      while (g_spin.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
}

void Idle() {
  g_spin = false;
  for (std::thread& t : g_threads) t.join();
  g_threads.clear();
}

bool Touch(long mib) {
  const size_t size = static_cast<size_t>(mib) << 20;
  char* block = static_cast<char*>(std::malloc(size));
  if (block == nullptr) return false;
  const long page = sysconf(_SC_PAGESIZE);
  for (size_t i = 0; i < size; i += static_cast<size_t>(page)) block[i] = 1;
  g_blocks.push_back(block);
  return true;
}

bool OpenDescriptors(int k) {
  for (int i = 0; i < k; ++i) {
    if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) return false;
  }
  return true;
}

bool ReadZero(long n) {
  const int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  while (n > 0) {
    const ssize_t got = read(fd, buf, std::min<long>(n, sizeof(buf)));
    if (got <= 0) break;
    n -= got;
  }
  close(fd);
  return n == 0;
}

bool Run(const std::string& cmd, const std::string& arg) {
  if (cmd == "busy") {
    Busy(std::atoi(arg.c_str()));
  } else if (cmd == "idle") {
    Idle();
  } else if (cmd == "mem") {
    return Touch(std::atol(arg.c_str()));
  } else if (cmd == "fds") {
    return OpenDescriptors(std::atoi(arg.c_str()));
  } else if (cmd == "nice") {
    return setpriority(PRIO_PROCESS, 0, std::atoi(arg.c_str())) == 0;
  } else if (cmd == "name") {
    return prctl(PR_SET_NAME, arg.c_str(), 0, 0, 0) == 0;
  } else if (cmd == "read") {
    return ReadZero(std::atol(arg.c_str()));
  } else if (cmd == "exit") {
    std::_Exit(std::atoi(arg.c_str()));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t blank = line.find(' ');
    const std::string cmd = line.substr(0, blank);
    const std::string arg = blank == std::string::npos ? "" : line.substr(blank + 1);
    std::cout << (Run(cmd, arg) ? "ok" : "error") << std::endl;
  }
  Idle();
  return 0;
}
