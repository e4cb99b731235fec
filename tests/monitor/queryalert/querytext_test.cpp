// The command-mode side of user queries: which texts the isql tool may run, the text written
// to the query file, and how the query's value is found in the tool's output.
#include "querytext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A text the command-mode check must refuse.
struct RefusedCase {
  const char* sql;
  // The exact reason text the check must return for it.
  const char* reason;
};

// Each of these would make the tool do something other than one SELECT.
const RefusedCase kRefused[] = {
    {"", "empty query"},
    {"  \n\t ", "empty query"},
    {"!rm -rf /tmp/x", "a line starts with '!', '@' or '/'"},
    {"SELECT 1 FROM dual\n!sh -c id", "a line starts with '!', '@' or '/'"},
    {"SELECT 1 FROM dual\n  @other.sql", "a line starts with '!', '@' or '/'"},
    {"SELECT 1 FROM dual;\n/", "a line starts with '!', '@' or '/'"},
    {"/* note */ SELECT 1 FROM dual", "a line starts with '!', '@' or '/'"},
    // The tool reads a line by its first visible character.
    {"SELECT a\n     / 2 AS half FROM t", "a line starts with '!', '@' or '/'"},
    {"DELETE FROM t", "not a SELECT or WITH statement"},
    {"exit", "not a SELECT or WITH statement"},
    {"SELECTED 1", "not a SELECT or WITH statement"},
    {"-- note\nSELECT 1", "not a SELECT or WITH statement"},
    {"SELECT 1 FROM dual; DROP TABLE t;", "more than one statement"},
    {"SELECT 1 FROM dual;\nexit;", "more than one statement"},
    {"SELECT 'a FROM dual", "a quote or comment is not closed"},
    {"SELECT 1 /* open FROM dual", "a quote or comment is not closed"},
};

// CheckCmdQueryText returns nullptr for an accepted text and one of five reason texts otherwise.
// Where two rules apply, the case shows which check comes first: a line starting with '/' wins
// over a second statement, and a leading '--' comment is not skipped before the keyword test.
TEST(CheckCmdQueryText, RefusesWhatIsNotOneSelect) {
  for (const RefusedCase& c : kRefused) {
    const char* reason = CheckCmdQueryText(c.sql);
    ASSERT_NE(reason, nullptr) << c.sql;
    EXPECT_STREQ(reason, c.reason) << c.sql;
  }
}

TEST(CheckCmdQueryText, LetsOneSelectThrough) {
  // A ';' inside single or double quotes or inside a '--' comment does not end a statement, a
  // doubled quote stays inside the string, and one final ';' followed by blanks is allowed.
  const char* const kAccepted[] = {
      "SELECT 1 FROM dual",         "select status from v$instance;",
      "  SELECT 1 FROM dual ;  \n", "WITH x AS (SELECT 1 AS n FROM dual) SELECT n FROM x",
      "SELECT 'a;b' FROM dual",     "SELECT \"x;y\" FROM t",
      "SELECT 'it''s' FROM dual; ", "SELECT a -- the first; column\nFROM t",
  };
  for (const char* sql : kAccepted) {
    EXPECT_EQ(CheckCmdQueryText(sql), nullptr) << sql;
  }
}

TEST(CmdQueryFileText, AppendsTheFinalSemicolonOnlyWhenMissing) {
  EXPECT_EQ(CmdQueryFileText("SELECT 1 FROM dual"), "SELECT 1 FROM dual;");
  EXPECT_EQ(CmdQueryFileText("SELECT 1 FROM dual;"), "SELECT 1 FROM dual;");
  // A ';' inside quotes is not a final one, so one is still appended.
  EXPECT_EQ(CmdQueryFileText("SELECT ';' FROM dual"), "SELECT ';' FROM dual;");
  // Blanks after the ';' would be a second, empty statement for the tool.
  EXPECT_EQ(CmdQueryFileText("SELECT 1 FROM dual; \n"), "SELECT 1 FROM dual;");
  // Trailing line ends are removed too, while the inner line ends stay.
  EXPECT_EQ(CmdQueryFileText("SELECT a\nFROM t\n"), "SELECT a\nFROM t;");
}

// Reads lines until the reader stops; the reader's state afterwards.
CQueryOutputReader Read(const std::string& written, const std::vector<std::string>& lines) {
  CQueryOutputReader reader(written);
  for (const std::string& line : lines) {
    // AddLine returns false once the reader needs no more lines, so later lines are never given to
    // it.
    if (!reader.AddLine(line)) break;
  }
  return reader;
}

// Lines printed before the echo; the dashed lines look like a heading's underline.
const std::vector<std::string> kBanner = {"-------------------------", "isql banner",
                                          "-------------------------"};

std::vector<std::string> WithBanner(std::vector<std::string> lines) {
  lines.insert(lines.begin(), kBanner.begin(), kBanner.end());
  return lines;
}

TEST(CQueryOutputReader, TakesTheFirstRowAfterTheEchoAndTheRuler) {
  // The echo "SQL> " plus the query's first line starts the result. The heading and its ruler are
  // passed over, the first row after the ruler, OPEN, is the value, and the second row is ignored.
  const auto reader =
      Read("SELECT status FROM t;", WithBanner({"SQL> SELECT status FROM t;", "STATUS", "--------",
                                                "OPEN", "CLOSED", "2 rows selected."}));
  ASSERT_TRUE(reader.HasValue());
  EXPECT_EQ(reader.Value(), "OPEN");
  EXPECT_TRUE(reader.Reached());
}

TEST(CQueryOutputReader, FindsAMultiLineQueryByItsFirstLine) {
  // Only the query's first line is matched against the echo; the echoed continuation lines lose
  // their indentation, and the query is still found.
  const auto reader = Read("SELECT status\n  FROM t\n WHERE id = 1;",
                           WithBanner({"SQL> SELECT status", "FROM t", "WHERE id = 1;", "STATUS",
                                       "--------", "OPEN", "1 row selected."}));
  ASSERT_TRUE(reader.HasValue());
  EXPECT_EQ(reader.Value(), "OPEN");
}

TEST(CQueryOutputReader, TheRowCountTrailerMeansNoRows) {
  // A trailer right after the ruler means the query ran and returned nothing: Reached is true with
  // no value, and the OPEN after it is not taken.
  for (const char* trailer : {"0 rows selected.", "No rows selected.", "no rows selected"}) {
    const auto reader =
        Read("SELECT status FROM t;",
             WithBanner({"SQL> SELECT status FROM t;", "STATUS", "--------", trailer, "OPEN"}));
    EXPECT_TRUE(reader.Reached()) << trailer;
    EXPECT_FALSE(reader.HasValue()) << trailer;
  }
}

TEST(CQueryOutputReader, AFailedStatementIsNeverReached) {
  const auto reader = Read("SELECT nosuch FROM t;",
                           WithBanner({"SQL> SELECT nosuch FROM t;", "[ERR-31001] no column", ""}));
  EXPECT_FALSE(reader.Reached());
  EXPECT_FALSE(reader.HasValue());
}

TEST(CQueryOutputReader, BannerRulersBeforeTheEchoAreNotTheHeading) {
  // Without the echo nothing counts, however many rulers and rows come.
  const auto reader = Read("SELECT status FROM t;", WithBanner({"STATUS", "------", "OPEN"}));
  EXPECT_FALSE(reader.Reached());
}

TEST(CQueryOutputReader, RowCountTrailers) {
  // A count or "No" followed by "row(s) selected." is a trailer.
  for (const char* line : {"1 row selected.", "12 rows selected.", "No rows selected."}) {
    EXPECT_TRUE(CQueryOutputReader::IsRowCountTrailer(line)) << line;
  }
  // A missing count, a count that is not a number, a bare "1 row", a data row and an empty line
  // are not trailers.
  for (const char* line : {"rows selected.", "OPEN", "1 row", "x rows selected.", ""}) {
    EXPECT_FALSE(CQueryOutputReader::IsRowCountTrailer(line)) << line;
  }
}

}  // namespace
