// Tests of the timing probes and their report.
#include "functime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/scratch_dir.h"

namespace {

// The report's first line. The test below checks that it is 89 characters long and that a line of
// 89 dashes follows it.
const char kHeader[] =
    "R|Name                  |Msg                |File        |Line |Start Time |Count |Elapse";

class FuncTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    InitFuncTime();
  }
  void TearDown() override { FreeFuncTime(); }

  // Writes the report to the same file in the scratch directory on every call, overwriting it, and
  // returns its lines without line endings.
  std::vector<std::string> Report() {
    std::string path = dir_ / "velmar.ft";
    WriteFuncTimeReport(path.c_str());
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // "MM/DD HH:MM" of a time, as the report shows a start time.
  static std::string Stamp(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char text[64];
    // tm_mon counts from 0, so one is added. For example, a time in March gives "03/..".
    std::snprintf(text, sizeof text, "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min);
    return text;
  }

  ScratchDir dir_;
};

TEST_F(FuncTimeTest, EmptyRegistryReportIsTheTwoHeaderLines) {
  std::vector<std::string> lines = Report();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kHeader);
  EXPECT_EQ(lines[0].size(), 89u);
  EXPECT_EQ(lines[1], std::string(89, '-'));
}

TEST_F(FuncTimeTest, RunningAndEndedRows) {
  // Retry in the rare case that the second changes while the rows are made, so that every
  // start time and "secs" value is known.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Every attempt starts from an empty registry, so rows from an attempt that was thrown away do
    // not remain.
    FreeFuncTime();
    InitFuncTime();
    time_t before = std::time(nullptr);
    CFuncTime running;
    running.SetInfo("CWatchMgr", "watchmgr", 120);
    running.Begin("Start cnt:%d max:%d", 3, 10);
    CFuncTime ended("CEventMgr", "evtth", 204);
    ended.Begin();
    int32_t ms = ended.End("End cnt:%d", 7);
    std::vector<std::string> lines = Report();
    // If the second changed, Stamp(before) or the "0 secs" of the running row might not match, so
    // the attempt is dropped.
    if (std::time(nullptr) != before) continue;

    ASSERT_EQ(lines.size(), 4u);
    // A running probe is marked "R" and shows its elapsed time in seconds. An ended probe shows a
    // blank mark and its End result in milliseconds. Name, message and file are padded to 22, 19
    // and 12 characters, the line number is right-aligned in 5, and the count in 6.
    EXPECT_EQ(lines[2], "R|CWatchMgr             |Start cnt:3 max:10 |watchmgr    |  120|" +
                            Stamp(before) + "|     1| 0 secs");
    EXPECT_EQ(lines[3], " |CEventMgr             |End cnt:7          |evtth       |  204|" +
                            Stamp(before) + "|     1| " + std::to_string(ms) + " ms");
    running.End();  // leaves the scope cleanly while the registry exists
    return;
  }
  GTEST_SKIP() << "the clock kept changing second";
}

TEST_F(FuncTimeTest, ProbesWithOneNameShareAnEntry) {
  // Both probes carry the name "Loop", so they share one entry.
  CFuncTime first("Loop", "first.cpp", 10);
  CFuncTime second("Loop", "second.cpp", 20);
  first.Begin("one");
  first.End();
  second.Begin();
  std::vector<std::string> lines = Report();
  ASSERT_EQ(lines.size(), 3u);
  const std::string kRow = "R|Loop                  |one                |first.cpp   |   10|";
  // The shared row keeps the first probe's file, line and message. It counts both Begins and stays
  // running while the second has begun.
  EXPECT_EQ(lines[2].substr(0, kRow.size()), kRow);
  EXPECT_NE(lines[2].find("|     2| "), std::string::npos) << lines[2];
  second.End();
  first.End();
}

TEST_F(FuncTimeTest, EndWithoutBeginCreatesARunningEntry) {
  CFuncTime probe("Fresh", "fresh", 1);
  // End without a Begin still creates the entry, marks it running, and stores the End message as
  // Msg.
  probe.End("ended");
  std::vector<std::string> lines = Report();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].substr(0, 2), "R|");
  EXPECT_NE(lines[2].find("|ended              |"), std::string::npos) << lines[2];
}

TEST_F(FuncTimeTest, LongTextsAreCutOrWidenTheColumn) {
  std::string longName(70, 'n');
  CFuncTime probe(longName.c_str(), "file", 1);
  probe.Begin("%s", std::string(100, 'm').c_str());
  std::vector<std::string> lines = Report();
  ASSERT_EQ(lines.size(), 3u);
  // A 70-character name and a 100-character message both come out as 63 characters, each followed
  // by a column bar.
  EXPECT_EQ(lines[2].substr(0, 2 + 63 + 1 + 63 + 1),
            "R|" + std::string(63, 'n') + "|" + std::string(63, 'm') + "|");
  probe.End();
}

TEST_F(FuncTimeTest, RemoveFuncTimeDropsTheEntry) {
  CFuncTime a("A", "a", 1), b("B", "b", 2);
  a.Begin();
  b.Begin();
  // Only the entry named "A" goes; B's row remains as the one data row.
  RemoveFuncTime("A");
  std::vector<std::string> lines = Report();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].substr(0, 4), "R|B ");
  a.End();
  b.End();
}

TEST_F(FuncTimeTest, ProbeWithoutRegistryDoesNothing) {
  // Frees the registry that SetUp made, so the probe below runs with none.
  FreeFuncTime();
  {
    CFuncTime orphan("Orphan", "o", 1);
    orphan.Begin();
  }  // the destructor's End must not touch a missing registry
  // A new registry that reports no rows shows that the orphan probe left no entry behind.
  InitFuncTime();
  EXPECT_EQ(Report().size(), 2u);
}

TEST_F(FuncTimeTest, ConcurrentProbesCountEveryBegin) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // All four threads use the name "Shared", so their Begins add up on one row: 4 × 500 = 2000.
      CFuncTime probe("Shared", "shared", t);
      for (int i = 0; i < 500; ++i) {
        probe.Begin("pass %d", i);
        probe.End();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> lines = Report();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("|  2000| "), std::string::npos) << lines[2];
}

TEST(FuncTimeElapsed, MillisecondsWithBorrow) {
  const struct {
    timeval begin, end;
    int32_t ms;
  } kCases[] = {
      {{10, 0}, {10, 999}, 0},      {{10, 0}, {10, 1000}, 1},    {{10, 900000}, {11, 100000}, 200},
      {{10, 500}, {12, 499}, 1999}, {{100, 0}, {160, 0}, 60000},
  };
  // Elapsed time is truncated to whole milliseconds. 999 µs gives 0. From 10 s + 900000 µs to 11 s
  // + 100000 µs is 1 s minus 800000 µs = 200 ms. From 10 s + 500 µs to 12 s + 499 µs is 1999 ms.
  for (const auto& c : kCases) EXPECT_EQ(FuncTimeElapsedMs(c.begin, c.end), c.ms);
}

TEST_F(FuncTimeTest, UncreatableReportFileWritesNothing) {
  CFuncTime probe("CWatchMgr", "watchmgr", 7);
  probe.Begin("pass");
  const std::string missing = dir_ / "missing";
  // The report writer does not create a missing parent directory.
  WriteFuncTimeReport((missing + "/velmar.ft").c_str());
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A directory where the file should be: nothing is written into or beside it.
  const std::string taken = dir_ / "velmar.ft";
  ASSERT_TRUE(std::filesystem::create_directory(taken));
  WriteFuncTimeReport(taken.c_str());
  EXPECT_TRUE(std::filesystem::is_empty(taken));
  // Only the directory named like the report remains, so no other file was written beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
  // The registry is still usable: the next report to a good path lists the probe.
  ASSERT_TRUE(std::filesystem::remove(taken));
  std::vector<std::string> lines = Report();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("R|CWatchMgr", 0), 0u) << lines[2];
  probe.End();
}

}  // namespace
