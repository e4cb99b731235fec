// Tests of the load and uptime samplers: fixture files, then the real kernel against
// /proc/loadavg, who and uptime -s.
#include "osload.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "oslib/procfixture.h"

namespace {

TEST(OsLoadGetFixture, LoadRunQueueAndProcessCount) {
  FakeProc proc;
  proc.Write("loadavg", "0.50 0.40 0.30 3/200 99\n");
  // Only numeric directories count as processes, so 1, 22 and 333 give nproc 3 while self and sys
  // are skipped.
  for (const char* pid : {"1", "22", "333"}) proc.Write(std::string(pid) + "/stat", "x");
  proc.Write("self/stat", "x");
  proc.Write("sys/x", "x");
  OsLoadInfo load{};
  EXPECT_EQ(OsLoadGet(&load), 1);
  EXPECT_FLOAT_EQ(load.load1, 0.5f);
  EXPECT_FLOAT_EQ(load.load5, 0.4f);
  EXPECT_FLOAT_EQ(load.load15, 0.3f);
  EXPECT_FLOAT_EQ(load.runque, 2);
  EXPECT_EQ(load.nproc, 3);
  EXPECT_GE(load.time, std::time(nullptr) - 1);
}

TEST(OsLoadGetFixture, IdleRunQueueAndMissingFiles) {
  FakeProc proc;
  proc.Write("loadavg", "0.00 0.01 0.05 0/90 7\n");
  OsLoadInfo load{};
  // Preset values must be overwritten: with no pid directories nproc drops to 0, and 0/90 gives
  // runque 0.
  load.nproc = 99;
  OsLoadGet(&load);
  EXPECT_FLOAT_EQ(load.runque, 0);
  EXPECT_EQ(load.nproc, 0);
  // Pointing the root at a missing directory still returns 1 but zeroes the loads.
  SetProcRoot((proc / "missing").c_str());
  load.load1 = 3;
  EXPECT_EQ(OsLoadGet(&load), 1);
  EXPECT_FLOAT_EQ(load.load1, 0);
}

TEST(OsUptimeGetFixture, Cases) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"123.45 678.00\n", 123},
               {"0.99 1.00\n", 0},
               {"-5.0 1\n", -1},
               {"junk\n", 0},
               {"86400\n", 86400}};
  for (const Case& c : cases) {
    FakeProc proc;
    proc.Write("uptime", c.text);
    EXPECT_EQ(OsUptimeGet(), c.want) << c.text;
  }
}

TEST(OsUptimeGetFixture, MissingFileGivesMinusOneAfterOneRetry) {
  FakeProc proc;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(OsUptimeGet(), -1);
  // A missing file is tried again after a wait of about a second before -1 is returned.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(OsLoadGetKernel, AgreesWithLoadavgAndTheProcessDirectory) {
  float before = 0, after = 0;
  // Reading loadavg and counting processes both before and after the call brackets the sampler's
  // own read, because the live figures can move in between.
  std::istringstream(FirstLine("/proc/loadavg")) >> before;
  const int procsBefore = CountProcDirs();
  OsLoadInfo load{};
  ASSERT_EQ(OsLoadGet(&load), 1);
  std::istringstream(FirstLine("/proc/loadavg")) >> after;
  const int procsAfter = CountProcDirs();
  EXPECT_GE(load.load1, std::min(before, after) - 0.01f);
  EXPECT_LE(load.load1, std::max(before, after) + 0.01f);
  EXPECT_GE(load.nproc, std::min(procsBefore, procsAfter) - 50);
  EXPECT_LE(load.nproc, std::max(procsBefore, procsAfter) + 50);
  EXPECT_GE(load.runque, 0);
  // who lists the same login records.
  std::istringstream who(CommandOutput("who 2>/dev/null"));
  int sessions = 0;
  for (std::string line; std::getline(who, line);) sessions += line.empty() ? 0 : 1;
  // Allows one login more or less than who lists, since sessions can start or end between the two
  // reads.
  EXPECT_NEAR(load.nusers, sessions, 1);
}

TEST(OsUptimeGetKernel, BootTimeAgreesWithUptimeS) {
  const std::string since = CommandOutput("uptime -s 2>/dev/null");
  struct tm tm {};
  if (strptime(since.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) {
    GTEST_SKIP() << "uptime -s not available";
  }
  // -1 lets mktime decide whether daylight saving applies. Boot time is now - uptime, within 2 s
  // of uptime -s.
  tm.tm_isdst = -1;
  const time_t boot = mktime(&tm);
  const int uptime = OsUptimeGet();
  ASSERT_GT(uptime, 0);
  EXPECT_NEAR(static_cast<double>(std::time(nullptr) - uptime), static_cast<double>(boot), 2.0);
}

}  // namespace
