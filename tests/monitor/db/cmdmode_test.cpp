// The command-mode procedure without a database: a fake isql prints the SQL file it is given,
// so each test's file is the output the parser reads.
#include "cmdmode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/fake_isql.h"

namespace {

using Rows = std::vector<CmdFields>;

// Builds inputs heavy with separators; for example, Repeat("x|^", 3) gives "x|^x|^x|^".
std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Reads a captured isql output from the fixtures in the source tree. Stream errors are not
// checked, so a missing file yields "".
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(VELMAR_SOURCE_DIR) + "/tests/fixtures/cmdmode_out/" + name,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---------------------------------------------------------------------------------------------
// SplitString

struct SplitCase {
  std::string text;
  int result;
  CmdFields fields;
};

// SplitString appends to the vector rather than replacing it, which is why "kept" stays first. It
// splits only on the whole two-character "|^", so a lone '|' or '^' stays in the text. Spaces are
// not trimmed, and a trailing separator yields one empty last field: "a|^" gives "a", "".
TEST(SplitString, PiecesBetweenSeparatorsThenTheRemainder) {
  const SplitCase cases[] = {
      {"", 1, {""}},
      {"abc", 1, {"abc"}},
      {"a|^b", 1, {"a", "b"}},
      {"a|^", 1, {"a", ""}},
      {"|^|^", 1, {"", "", ""}},
      {"a|^^b|b", 1, {"a", "^b|b"}},
      {" a |^ b ", 1, {" a ", " b "}},
  };
  for (const SplitCase& c : cases) {
    CmdFields fields{"kept"};
    EXPECT_EQ(SplitString(c.text, "|^", fields), c.result) << c.text;
    CmdFields expected{"kept"};
    expected.insert(expected.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(fields, expected) << c.text;
  }
}

// The cap is 501 fields. With 500 separators plus the remainder, every field fits and the call
// returns 1. With 501 separators, the 502nd field and beyond are dropped, the call returns 0, and
// the vector keeps the 501 "x" pieces that fit.
TEST(SplitString, AtMost501Fields) {
  CmdFields fields;
  EXPECT_EQ(SplitString(Repeat("x|^", 500) + "last", "|^", fields), 1);
  ASSERT_EQ(fields.size(), 501u);
  EXPECT_EQ(fields.back(), "last");

  fields.clear();
  EXPECT_EQ(SplitString(Repeat("x|^", 501) + "dropped|^more", "|^", fields), 0);
  EXPECT_EQ(fields.size(), 501u);
  EXPECT_EQ(fields.back(), "x");
}

// ---------------------------------------------------------------------------------------------
// CCmdRowParser

struct ParseCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> rows;
};

// Feeds the lines in order to one parser and collects Row() each time AddLine reports kRow. An
// unfinished row at the end is never reported.
std::vector<std::string> ParseRows(const std::vector<std::string>& lines) {
  CCmdRowParser parser;
  std::vector<std::string> rows;
  for (const std::string& line : lines) {
    if (parser.AddLine(line) == CCmdRowParser::kRow) rows.push_back(parser.Row());
  }
  return rows;
}

// A row ends at "|^$". A line containing "|^" but no end marker is joined to the next with nothing
// between, so "a|^b", "c|^d" gives "a|^bc|^d". Lines without "|^" are skipped even in the middle
// of a row, and anything after "|^$" is ignored. "|^$" alone is one empty row.
TEST(CmdRowParser, RowsFromLines) {
  const ParseCase cases[] = {
      {"one line", {"a|^b|^$"}, {"a|^b"}},
      {"continued", {"a|^", "b|^$"}, {"a|^b"}},
      {"continued three times", {"a|^b", "c|^d", "e|^$"}, {"a|^bc|^de"}},
      {"banner and blank lines between rows",
       {"isql banner", "a|^1|^$", "", "2 rows selected.", "b|^2|^$"},
       {"a|^1", "b|^2"}},
      {"line without separator inside a row", {"a|^", "no separator", "b|^$"}, {"a|^b"}},
      {"text after the row end", {"a|^b|^$ tail"}, {"a|^b"}},
      {"row end alone", {"|^$"}, {""}},
      {"unfinished row at the end", {"a|^b|^$", "c|^d"}, {"a|^b"}},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(ParseRows(c.lines), c.rows) << c.name;
}

// A 5000-byte field split over two lines is joined and kept whole.
TEST(CmdRowParser, RowLongerThanTheOldLineLimitIsKept) {
  const std::string statement(5000, 's');
  EXPECT_EQ(ParseRows({"1|^" + statement + "|^", "ACTIVE|^$"}),
            std::vector<std::string>{"1|^" + statement + "|^ACTIVE"});
}

// Each piece is half of kMaxRow plus its "x|^" prefix, so two of them push the buffered row past
// kMaxRow. The row's end then reports kRowTooLong instead of kRow, the parser starts over, and the
// next row comes back whole.
TEST(CmdRowParser, RowOverTheCapIsDroppedAndTheNextRowIsWhole) {
  CCmdRowParser parser;
  const std::string piece = "x|^" + std::string(CCmdRowParser::kMaxRow / 2, 'y');
  EXPECT_EQ(parser.AddLine(piece), CCmdRowParser::kNoRow);
  EXPECT_EQ(parser.AddLine(piece), CCmdRowParser::kNoRow);
  EXPECT_EQ(parser.AddLine("end|^$"), CCmdRowParser::kRowTooLong);
  EXPECT_EQ(parser.AddLine("a|^b|^$"), CCmdRowParser::kRow);
  EXPECT_EQ(parser.Row(), "a|^b");
}

// ---------------------------------------------------------------------------------------------
// RunCmdModeSql with the fake isql

class CmdModeRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ready()); }
  // Restores the isql time limit to 300 seconds so that a test which lowers it does not affect
  // later tests.
  void TearDown() override { SetIsqlTimeLimit(std::chrono::seconds(300)); }

  // Writes the text for the fake isql to print, runs it, and collects every row passed to the
  // handler. minFields is the fewest fields a row needs to reach the handler.
  int Run(const std::string& output, size_t minFields, Rows* rows,
          const char* password = "secret") {
    EXPECT_TRUE(dir_.WriteSql("velmar_test.sql", output));
    return RunCmdModeSql(dir_.Env(password), "velmar_test.sql", "TEST", "Gathering.log", minFields,
                         [rows](const CmdFields& f) {
                           rows->push_back(f);
                           return true;
                         });
  }

  FakeIsqlDir dir_;
};

// The fixture's continued row is joined with no space, giving "ordersSET", and a pid as large as
// 4294967301 passes through as text. A row whose other fields are empty still reaches the handler,
// because it has the 7 fields required.
TEST_F(CmdModeRun, IsqlOutputWithBannerAndAContinuedRow) {
  Rows rows;
  EXPECT_EQ(Run(ReadFixture("sess_isql.out"), 7, &rows), kCmdRan);
  const Rows expected = {
      {"1", "order-service", "4321", "APPUSER", "0",
       "UPDATE orders SET qty = qty + 1 WHERE order_id = 7", "SERVICE"},
      {"2", "batch-loader", "4294967301", "APPUSER", "1700000100",
       "UPDATE ordersSET qty = 0 WHERE order_id = 7", "SERVICE"},
      {"3", "isql", "6010", "SYS", "1700000200", "SELECT * FROM v$session", "SERVICE"},
      {"", "", "", "", "", "SELECT COUNT(*) FROM orders", ""},
  };
  EXPECT_EQ(rows, expected);
}

// Spaces and tabs around each field, and the text after "|^$", are removed. "only|^two" has 2
// fields, fewer than the 3 required, so it is not passed on.
TEST_F(CmdModeRun, FieldsAreTrimmedAndShortRowsSkipped) {
  Rows rows;
  EXPECT_EQ(Run("  a |^ b\t|^ c |^$  \nonly|^two|^$\n", 3, &rows), kCmdRan);
  EXPECT_EQ(rows, (Rows{{"a", "b", "c"}}));
}

// Rows over the 501-field cap are skipped whole rather than truncated, so only the middle row
// reaches the handler.
TEST_F(CmdModeRun, FiveHundredOneFieldsPassFiveHundredTwoAreSkipped) {
  const std::string row501 = Repeat("f|^", 500) + "last|^$\n";
  const std::string row502 = Repeat("g|^", 501) + "last|^$\n";
  Rows rows;
  EXPECT_EQ(Run(row502 + row501 + row502, 1, &rows), kCmdRan);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), 501u);
  EXPECT_EQ(rows[0].front(), "f");
  EXPECT_EQ(rows[0].back(), "last");
}

// 200 copies of the 20-byte statement make a 4000-byte field. Trimming removes only its trailing
// space.
TEST_F(CmdModeRun, LongStatementRowsSurviveWhole) {
  const std::string statement = Repeat("SELECT 1 FROM dual; ", 200);  // 4000 bytes
  Rows rows;
  EXPECT_EQ(Run("7|^" + statement + "|^\nACTIVE|^$\n", 3, &rows), kCmdRan);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], statement.substr(0, statement.size() - 1));  // trimmed
  EXPECT_EQ(rows[0][2], "ACTIVE");
}

// Three times kMaxLine exceeds the 65536-byte limit named in the warning. That row is skipped with
// a logged warning, and parsing goes on to the next row.
TEST_F(CmdModeRun, OverlongLineIsSkippedWithAWarning) {
  const std::string huge = "1|^" + std::string(3 * CIsqlProcess::kMaxLine, 'z') + "|^$\n";
  Rows rows;
  EXPECT_EQ(Run(huge + "2|^ok|^$\n", 2, &rows), kCmdRan);
  EXPECT_EQ(rows, (Rows{{"2", "ok"}}));
  EXPECT_NE(dir_.Log("Gathering.log").find("|W| TEST row over 65536 bytes skipped path["),
            std::string::npos);
}

// Returning false from the handler stops delivery, so the second row is never seen, yet the run
// still counts as kCmdRan.
TEST_F(CmdModeRun, HandlerStopsAfterTheFirstRow) {
  ASSERT_TRUE(dir_.WriteSql("velmar_test.sql", "a|^1|^$\nb|^2|^$\n"));
  Rows rows;
  EXPECT_EQ(RunCmdModeSql(dir_.Env(), "velmar_test.sql", "TEST", "Gathering.log", 1,
                          [&rows](const CmdFields& f) {
                            rows.push_back(f);
                            return false;
                          }),
            kCmdRan);
  EXPECT_EQ(rows, (Rows{{"a", "1"}}));
}

// A missing file and an empty one are treated alike. Both return kCmdFileMissing with no handler
// call and log an error naming the path under cmdmode_sql. No isql is started, since no "Popen
// buf" line is logged.
TEST_F(CmdModeRun, MissingAndEmptyFilesRunNothing) {
  ASSERT_TRUE(dir_.WriteSql("velmar_empty.sql", ""));
  for (const char* file : {"velmar_missing.sql", "velmar_empty.sql"}) {
    bool called = false;
    EXPECT_EQ(RunCmdModeSql(dir_.Env(), file, "TS", "Gathering.log", 1,
                            [&called](const CmdFields&) { return called = true; }),
              kCmdFileMissing);
    EXPECT_FALSE(called);
    const std::string line =
        "|E| TS file not exist path[" + dir_.path() + "/cmdmode_sql/" + file + "]\n";
    EXPECT_NE(dir_.Log("Gathering.log").find(line), std::string::npos) << file;
  }
  EXPECT_EQ(dir_.Log("Gathering.log").find("Popen buf"), std::string::npos);
}

// The password holds a space, quotes, a semicolon and shell substitution syntax. The logged
// command line shows "****" in its place, and neither the gathering log nor the error log contains
// the password.
TEST_F(CmdModeRun, CommandLineIsLoggedWithThePasswordMasked) {
  Rows rows;
  const char* password = "pa ss'\"; $(touch pwned) `id`";
  EXPECT_EQ(Run("a|^b|^$\n", 2, &rows, password), kCmdRan);
  const std::string log = dir_.Log("Gathering.log");
  EXPECT_NE(log.find("|I| TEST Popen buf[isql -s 127.0.0.1 -u agent -p **** -f " + dir_.path() +
                     "/cmdmode_sql/velmar_test.sql]\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(dir_.Log("velmar-test_error.log").find(password), std::string::npos);
}

// With PATH pointing at a directory that does not exist, the fake isql cannot be found. The run
// returns kCmdNotRun and logs "error popen". PATH is restored before any check.
TEST_F(CmdModeRun, ToolNotFoundLogsErrorPopen) {
  ASSERT_TRUE(dir_.WriteSql("velmar_test.sql", "a|^b|^$\n"));
  const std::string path = getenv("PATH");
  setenv("PATH", (dir_ / "nothing-here").c_str(), 1);
  const int result = RunCmdModeSql(dir_.Env(), "velmar_test.sql", "SESS", "Gathering.log", 1,
                                   [](const CmdFields&) { return true; });
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(result, kCmdNotRun);
  EXPECT_NE(dir_.Log("Gathering.log").find("|E| SESS error popen\n"), std::string::npos);
}

}  // namespace
