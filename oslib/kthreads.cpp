// kthreads.cpp
#include "kthreads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "procroot.h"

namespace {

constexpr unsigned long kPfKthread = 0x00200000;  // PF_KTHREAD of the stat flags word
constexpr long kKthreadd = 2;

// The whole of a small process file, read with one descriptor; empty when it cannot be read.
std::string ReadProcFile(const std::string& path) {
  std::string data;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The flags word of a stat line: the seventh field after the name's closing parenthesis.
bool IsKernelThreadStat(const std::string& stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  unsigned long flags = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1) {
    return false;
  }
  return (flags & kPfKthread) != 0;
}

}  // namespace

std::vector<long> KernelThreadPids() {
  std::vector<long> pids;
  const std::string self = std::to_string(kKthreadd);
  if (!IsKernelThreadStat(ReadProcFile(ProcPath(self + "/stat")))) return pids;
  const std::string children = ReadProcFile(ProcPath(self + "/task/" + self + "/children"));
  if (children.empty()) return pids;
  pids.push_back(kKthreadd);
  const char* p = children.c_str();
  for (char* end = nullptr;; p = end) {
    const long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    if (pid > 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool ListsPid(const std::vector<long>& pids, long pid) {
  return std::binary_search(pids.begin(), pids.end(), pid);
}
