/*
 * Checks the database log helpers inside a scratch directory that is also the current directory.
 * AppendDbLog moves a log of 5,000,000 bytes or more aside to ".1" before it writes a timestamped
 * line, and it drops the line when the file cannot be opened. ReportOdbcError writes nothing for
 * success or when there is no native error. FormatDbLine cuts the formatted text to fit a buffer
 * size but keeps the line end.
 */
#include "dberror.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "monitor/cwd_scratch.h"

namespace {

// Matches exactly one appended line: a bracketed stamp of weekday, month, space-padded day, time
// and year, followed by the text.
const std::regex kLine(R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\] one line\n)");

struct RotateCase {
  off_t size;
  bool rotated;
};

class AppendDbLogRotation : public ::testing::TestWithParam<RotateCase> {};

// truncate grows the empty log to the given size. At 4,999,999 bytes the log stays in place and
// the line is appended after the existing bytes. At 5,000,000 bytes and above, the full log
// replaces db.log.1 and db.log then holds only the new line.
TEST_P(AppendDbLogRotation, MovesAFullLogAsideBeforeTheNextLine) {
  CwdScratch dir;
  ASSERT_TRUE(dir.entered());
  ASSERT_TRUE(dir.WriteFile("db.log.1", "older rotation\n"));
  ASSERT_TRUE(dir.WriteFile("db.log", ""));
  ASSERT_EQ(truncate("db.log", GetParam().size), 0);

  AppendDbLog("db.log", "one line\n");

  const std::string current = dir.Read("db.log");
  if (GetParam().rotated) {
    EXPECT_EQ(std::filesystem::file_size("db.log.1"), static_cast<uintmax_t>(GetParam().size));
    EXPECT_TRUE(std::regex_match(current, kLine)) << current;
  } else {
    EXPECT_EQ(dir.Read("db.log.1"), "older rotation\n");
    EXPECT_TRUE(std::regex_match(current.substr(GetParam().size), kLine));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AppendDbLogRotation,
                         ::testing::Values(RotateCase{4999999, false}, RotateCase{5000000, true},
                                           RotateCase{5000100, true}),
                         [](const auto& info) {
                           return "bytes" + std::to_string(info.param.size);
                         });

// The missing directory is not created; the call simply returns.
TEST(AppendDbLog, LosesTheLineSilentlyWhenTheFileCannotBeOpened) {
  CwdScratch dir;
  ASSERT_TRUE(dir.entered());
  AppendDbLog("missing-dir/db.log", "lost\n");
  EXPECT_FALSE(std::filesystem::exists("missing-dir"));
}

// With SQL_SUCCESS, or with no handles to read a native error from, the call returns 0 and no
// database log file appears.
TEST(ReportOdbcError, ReportsNothingForSuccessOrWithoutANativeError) {
  CwdScratch dir;
  ASSERT_TRUE(dir.entered());
  EXPECT_EQ(ReportOdbcError(SQL_NULL_HDBC, SQL_NULL_HSTMT, SQL_SUCCESS, "text", 0, 0), 0);
  // No handle, so no diagnostic record and no native error.
  EXPECT_EQ(ReportOdbcError(SQL_NULL_HDBC, SQL_NULL_HSTMT, SQL_ERROR, "text", 1, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(kDbLogFile));
}

// The size 16 counts the terminator. "ERR: a text fa" is 14 characters; with the newline kept it
// makes 15, and the terminator brings it to 16.
TEST(FormatDbLine, CutsALongLineAndKeepsItsLineEnd) {
  const std::string line = FormatDbLine(16, "ERR: %s\n", "a text far too long for it");
  EXPECT_EQ(line, "ERR: a text fa\n");
  EXPECT_EQ(FormatDbLine(64, "ERR: %s %d\n", "short", 5), "ERR: short 5\n");
}

}  // namespace
