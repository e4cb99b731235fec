// Tests of the -debug trace.
#include "debugtrace.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

class DebugTraceTest : public ::testing::Test {
 protected:
  // Resets the global flag after every test, so a test that turns the trace on cannot leave it on
  // for the tests that follow.
  void TearDown() override { g_bDebugTrace = false; }
};

TEST_F(DebugTraceTest, WritesFileAndLineOnlyWhileOn) {
  ::testing::internal::CaptureStderr();
  DebugTrace("quiet %d\n", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  g_bDebugTrace = true;
  ::testing::internal::CaptureStderr();
  // The expected text is built from this line's number plus one, so the DebugTrace call must stay
  // on the very next line.
  int line = __LINE__ + 1;
  DebugTrace("value %d\n", 42);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "debugtrace_test.cpp(" + std::to_string(line) + "): value 42\n");
}

TEST_F(DebugTraceTest, DebugPrintAndTracePrint) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // With the flag off, DebugPrint writes nothing to stdout, while TracePrint writes to stderr
  // either way.
  DebugPrint("hidden\n");
  TracePrint("always %s\n", "shown");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "always shown\n");

  g_bDebugTrace = true;
  ::testing::internal::CaptureStdout();
  DebugPrint("n=%d\n", 3);
  // DebugPrint goes to stdout with a "DEBUG:" prefix and no file or line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "DEBUG:n=3\n");
}

TEST_F(DebugTraceTest, FileAndLineBelongToTheCallingThread) {
  DebugTrace("main\n");
  int mainLine = g_nTraceLine;
  // Another thread's DebugTrace must leave the main thread's recorded line as it was.
  std::thread([] { DebugTrace("other\n"); }).join();
  EXPECT_EQ(g_nTraceLine, mainLine);
}

}  // namespace
