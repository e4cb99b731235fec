// kthreads.cpp
#include "kthreads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "procname.h"
#include "procroot.h"

namespace {

constexpr unsigned long kPfKthread = 0x00200000;  // PF_KTHREAD of the stat flags word
constexpr long kKthreadd = 2;
constexpr size_t kStatMax = 1024;
constexpr size_t kChildrenMax = 256 * 1024;  // room for tens of thousands of pids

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
  if (!IsKernelThreadStat(ReadSmallFile(ProcPath(self + "/stat"), kStatMax))) return pids;
  const std::string children =
      ReadSmallFile(ProcPath(self + "/task/" + self + "/children"), kChildrenMax);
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
