// The process-record self-test: its verdicts, and whole runs on this process and on a kernel
// thread.
#include "ostest.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "procitem.h"

namespace {

// Zeroed first so every string and figure the checks do not set is empty or zero, then each
// checked field gets a nonzero value, so the record passes every check.
ProcItem GoodRecord() {
  ProcItem item;
  memset(&item, 0, sizeof item);
  strcpy(item.name, "sleep");
  strcpy(item.full, "sleep 60");
  item.rss = 4096;
  item.pmem = 0.01f;
  item.pid = 42;
  return item;
}

// Each case breaks a fresh good record; where two fields break, the expected verdict shows which
// check runs first: full before name, rss before pmem. An elapsed of 5 still passes, while 6 gives
// "time over".
TEST(ProcItemVerdictTest, FirstFailingCheckNamesTheVerdict) {
  struct Case {
    const char* broken;
    void (*breakIt)(ProcItem&);
    long elapsed;
    const char* verdict;
  } const cases[] = {
      {"nothing", [](ProcItem&) {}, 5, nullptr},
      {"full and name", [](ProcItem& i) { i.full[0] = i.name[0] = '\0'; }, 0, "full is null"},
      {"name", [](ProcItem& i) { i.name[0] = '\0'; }, 0, "name is null"},
      {"rss and pmem", [](ProcItem& i) { i.rss = 0, i.pmem = 0; }, 0, "rss is 0"},
      {"pmem", [](ProcItem& i) { i.pmem = 0; }, 0, "pmem is 0"},
      {"pid", [](ProcItem& i) { i.pid = 0; }, 0, "pid is 0"},
      {"time", [](ProcItem&) {}, 6, "time over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broken);
    ProcItem item = GoodRecord();
    c.breakIt(item);
    const char* verdict = ProcItemVerdict(item, c.elapsed);
    // A null verdict means the record passed.
    if (c.verdict == nullptr) {
      EXPECT_EQ(verdict, nullptr);
    } else {
      ASSERT_NE(verdict, nullptr);
      EXPECT_STREQ(verdict, c.verdict);
    }
  }
}

TEST(ProcItemTestRun, ThisProcessPasses) {
  testing::internal::CaptureStderr();
  // Pid 0 samples this process, as the pid the log line must name shows; 1 means a pass.
  const int result = ProcItemTest(0);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 1) << out;
  EXPECT_NE(out.find("[osget] pid [" + std::to_string(getpid()) + "] "), std::string::npos) << out;
  EXPECT_NE(out.find("ProcItem Result [OK]\n"), std::string::npos) << out;
}

TEST(ProcItemTestRun, KernelThreadHasNoResidentMemory) {
  std::ifstream comm("/proc/2/comm");
  std::string name;
  // Kernel threads have no resident memory, so a run on kthreadd stops at the rss check and
  // returns 0.
  if (!std::getline(comm, name) || name != "kthreadd") GTEST_SKIP() << "pid 2 is no kthreadd";
  testing::internal::CaptureStderr();
  const int result = ProcItemTest(2);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 0);
  EXPECT_NE(out.find("ProcItem Result [===Fail (rss is 0)===]\n"), std::string::npos) << out;
}

}  // namespace
