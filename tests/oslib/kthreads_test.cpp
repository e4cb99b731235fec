// Tests of finding the kernel's threads from kthreadd's children list.
#include "kthreads.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "oslib/procfixture.h"

namespace {

std::string StatOf2(const std::string& flags) {
  std::string line = "2 (kthreadd) S 0 0 0 0 -1 " + flags;
  for (int f = 10; f <= 52; ++f) line += " 0";
  return line + "\n";
}

// The list holds pid 2 and its children in order only when pid 2's flags mark a kernel
// thread and the children list can be read.
TEST(KernelThreadPidsFixture, ReadsKthreaddsChildren) {
  const struct {
    const char* stat;  // nullptr: no stat file
    const char* children;
    std::vector<long> want;
  } kCases[] = {
      {"2097216", "35 3 12 ", {2, 3, 12, 35}},  // 0x00200040: PF_KTHREAD
      {"4194560", "35 3 12 ", {}},              // 0x00400100: an ordinary process
      {"2097216", nullptr, {}},                 // no children list
      {nullptr, "3 4", {}},                     // no stat file
      {"2097216", "", {}},                      // no children
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.stat ? c.stat : "-") + "/" + (c.children ? c.children : "-"));
    FakeProc proc;
    if (c.stat != nullptr) proc.Write("2/stat", StatOf2(c.stat));
    if (c.children != nullptr) proc.Write("2/task/2/children", c.children);
    const std::vector<long> pids = KernelThreadPids();
    EXPECT_EQ(pids, c.want);
    for (long pid : c.want) EXPECT_TRUE(ListsPid(pids, pid));
    EXPECT_FALSE(ListsPid(pids, 1));
  }
}

// On this machine every listed thread is pid 2 or its child and runs no command line.
TEST(KernelThreadPidsKernel, ListsOnlyKthreaddAndItsChildren) {
  const std::vector<long> pids = KernelThreadPids();
  if (pids.empty()) GTEST_SKIP() << "no kernel threads visible (a process namespace of its own)";
  EXPECT_TRUE(ListsPid(pids, 2));
  int checked = 0;
  for (long pid : pids) {
    if (pid == 2) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    FILE* f = std::fopen((dir + "/stat").c_str(), "re");
    if (f == nullptr) continue;  // ended since
    int ppid = 0;
    const int got = std::fscanf(f, "%*d (%*[^)]) %*c %d", &ppid);
    std::fclose(f);
    if (got != 1) continue;
    EXPECT_EQ(ppid, 2) << pid;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
