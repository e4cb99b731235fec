// The datafile, memory statistics and memory tablespace monitors without a database: the
// version test that picks the memory tablespace statement, the status texts, the usage figure,
// and command-mode rows read from a fake isql that prints the SQL file as its output (and, for
// the statement the memory tablespace monitor writes itself, a prepared output file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "altidf.h"
#include "altimemstat.h"
#include "altimemts.h"
#include "monitor/cmdmode_app.h"

namespace {

// ---- the version that picks the maximum-size column ----

struct VersionCase {
  // The database version text as the monitor receives it, which may carry other words around the
  // number, as in the "release" case.
  const char* version;
  // The one expected flag: it decides both the IsVersion511 result and which of the two column
  // expressions MaxSizeColumn must return.
  bool is511;
};

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

// Both functions are checked against one flag, so the version test and the column choice cannot
// disagree: true requires the autoextend column, false the DECODE expression.
TEST_P(VersionTest, OnlyAWhole511ComponentPicksTheAutoextendColumn) {
  const VersionCase& c = GetParam();
  EXPECT_EQ(CAltiMemTs::IsVersion511(c.version), c.is511) << c.version;
  EXPECT_STREQ(CAltiMemTs::MaxSizeColumn(c.version),
               c.is511 ? "a.autoextend_maxsize"
                       : "DECODE(a.MAXSIZE, 140737488322560, b.MEM_MAX_DB_SIZE, a.MAXSIZE)");
}

// "5.1.1" counts only as a whole dot-separated run. "15.1.1" and "5.1.10" fail because a digit
// touches it, and "5.1.1a" fails because a letter follows. "25.1.1.5.1.1" passes on its later run,
// and the empty text fails. The names are Case0 to Case9 because parameter names must be
// identifiers, and the version texts hold dots and blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionTest,
    ::testing::Values(VersionCase{"5.1.1", true}, VersionCase{"5.1.1.3", true},
                      VersionCase{"Altibase v5.1.1.0 release", true},
                      VersionCase{"25.1.1.5.1.1", true},  // the second occurrence is whole
                      VersionCase{"15.1.1", false}, VersionCase{"5.1.10", false},
                      VersionCase{"15.1.10", false}, VersionCase{"5.1.1a", false},
                      VersionCase{"7.1.0.1", false}, VersionCase{"", false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- status texts ----

struct StatusCase {
  // A bit mask; each set bit that has an entry in the table adds that entry's description.
  int32_t status;
  // The expected join, or an empty text when no set bit has an entry.
  const char* text;
};

class StatusTextTest : public ::testing::TestWithParam<StatusCase> {};

// Set bits are described in the table's order and joined by ", ", so 3 = 1|2 gives "OFFLINE,
// ONLINE". A bit without an entry, like 8, adds nothing, so 8 gives the same empty text as 0.
TEST_P(StatusTextTest, JoinsTheDescriptionsOfTheSetBits) {
  CAltiMemTs memts;
  memts.SetStatusEntries({{1, "OFFLINE"}, {2, "ONLINE"}, {4, "DROPPED"}});
  char text[128] = "";
  memts.StateToText(text, GetParam().status);
  EXPECT_STREQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusTextTest,
                         ::testing::Values(StatusCase{3, "OFFLINE, ONLINE"}, StatusCase{0, ""},
                                           StatusCase{4, "DROPPED"}, StatusCase{8, ""},
                                           StatusCase{7, "OFFLINE, ONLINE, DROPPED"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(StatusText, ALongJoinIsCutToTheField) {
  CAltiMemTs memts;
  const std::string desc(100, 'd');
  sAltiMemTsStatus entry{};
  std::vector<sAltiMemTsStatus> entries;
  // The same entry is reused; each push copies it with the bit set just before.
  for (int32_t bit : {1, 2}) {
    entry.status = bit;
    snprintf(entry.desc, sizeof(entry.desc), "%s", desc.c_str());
    entries.push_back(entry);
  }
  memts.SetStatusEntries(entries);
  char text[128] = "";
  memts.StateToText(text, 3);
  // The join is 100 + 2 + 100 = 202 characters and only 127 are kept: the 128-byte field less its
  // terminator.
  EXPECT_EQ(std::string(text), (desc + ", " + desc).substr(0, 127));
}

// ---- usage ----

TEST(MemStatUsage, PercentOfTheSumAndZeroWithoutASum) {
  // Usage is the used amount over the sum, in percent: 100 of 1000 gives 10, and 300 of 1000 gives
  // 30.
  EXPECT_FLOAT_EQ(CAltiMemStat::Usage(100, 1000.0), 10.0f);
  EXPECT_FLOAT_EQ(CAltiMemStat::Usage(300, 1000.0), 30.0f);
  // A zero sum gives 0, whatever the used amount, instead of dividing by zero.
  EXPECT_EQ(CAltiMemStat::Usage(5, 0.0), 0.0f);
  EXPECT_EQ(CAltiMemStat::Usage(0, 0.0), 0.0f);
}

TEST(MemTsv4Usage, UsedShareOfTheAllocatedAndZeroWithoutAllocation) {
  // 1536 used of 3072 allocated is 50 percent; with nothing allocated, the share is 0.
  EXPECT_FLOAT_EQ(CAltiMemTsv4::Usage(1536, 3072), 50.0f);
  EXPECT_EQ(CAltiMemTsv4::Usage(10, 0), 0.0f);
}

// ---- command mode ----

// Prints a prepared output for the memory tablespace statement, the file itself otherwise.
constexpr char kMemTsIsql[] =
    "#!/bin/sh\n"
    "while [ $# -gt 1 ]; do\n"
    "  if [ \"$1\" = -f ]; then\n"
    "    case \"$2\" in *velmar_memts.sql) exec cat \"${2%.sql}.out\";; esac\n"
    "    exec cat \"$2\"\n"
    "  fi\n"
    "  shift\n"
    "done\n"
    "exit 2\n";

// The script above answers each run: for a -f argument it prints that SQL file, or, for a file
// ending in velmar_memts.sql, the .out file beside it. Without -f it exits with status 2.
class StorageCommandTest : public CmdModeAppTest {
 protected:
  StorageCommandTest() : CmdModeAppTest(kMemTsIsql) {}

  // One collection cycle in the monitor's order: Collect with a null argument, then Analyze, then
  // the snapshot rows. The rows are pushed into the vector, so the test keeps them after the
  // monitor moves on.
  template <typename Monitor, typename Row>
  static std::vector<Row> Pass(Monitor& monitor) {
    monitor.Collect(nullptr);
    monitor.Analyze();
    std::vector<Row> rows;
    monitor.ForEachSnapshotRow([&rows](const Row& row) { rows.push_back(row); });
    return rows;
  }
  // Reads back a statement file the monitor wrote under the command-mode SQL directory, in binary,
  // so it compares byte for byte.
  std::string ReadSql(const std::string& name) const {
    std::ifstream in(dir_ / (std::string(kCmdModeSqlDir) + name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Both passes reuse the fixture's monitors, so repeated calls in one test start from the state
  // the previous pass left.
  std::vector<sAltiMemStat> MemStatPass() { return Pass<CAltiMemStat, sAltiMemStat>(memstat_); }
  std::vector<sAltiMemTs> MemTsPass() { return Pass<CAltiMemTs, sAltiMemTs>(memts_); }

  CAltiMemStat memstat_;
  CAltiMemTs memts_;
};

TEST_F(StorageCommandTest, DatafileRowsCutTheNameSkipShortRowsAndReadNonNumbersAsZero) {
  const std::string path = "/" + std::string(299, 'p');
  // The first row has 9 fields before the end mark; its path is 300 characters, with 'abc' in the
  // initSize place. The second row has only 8 fields, so it is dropped.
  ASSERT_TRUE(
      dir_.WriteSql("velmar_df.sql", "9|^" + path +
                                         "|^1.5E+10|^5497558138880|^abc|^4294967296|^1|^77|^2|^$\n"
                                         "4|^/short.dbf|^1|^2|^3|^4|^0|^5|^$\n"));
  CAltiDf df;
  df.Init();
  const std::vector<sAltiDf> rows = Pass<CAltiDf, sAltiDf>(df);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].spaceId, 9u);
  // The 300-character path keeps its first 255 characters.
  EXPECT_EQ(std::string(rows[0].name), path.substr(0, 255));
  // The exponent form is read too: 1.5E+10 becomes 15000000000, which, like maxSize and currSize,
  // needs more than 32 bits.
  EXPECT_EQ(rows[0].nextSize, 15000000000LL);
  EXPECT_EQ(rows[0].maxSize, 5497558138880LL);
  // A field that is not a number reads as 0 and does not drop the row.
  EXPECT_EQ(rows[0].initSize, 0);
  EXPECT_EQ(rows[0].currSize, 4294967296LL);
  EXPECT_EQ(rows[0].autoExtend, 1);
  EXPECT_EQ(rows[0].ioCount, 77);
  EXPECT_EQ(rows[0].state, 2);
  EXPECT_EQ(rows[0].collectTime, 1700000000u);
  // The gathering log prints the values separated by " / ", with the 0 read for 'abc'.
  EXPECT_NE(dir_.Log("Gathering.log")
                .find("/ 15000000000 / 5497558138880 / 0 / 4294967296 / 1 / "
                      "77 / 2\n"),
            std::string::npos);
}

TEST_F(StorageCommandTest, MemStatUsageAgainstTheSumAndACutName) {
  const std::string name(70, 'm');
  // Only the sum file's first row, 1000, is the denominator; 9999 is ignored. Each row's second
  // field is measured against it, so 100 gives 10 and 300 gives 30.
  ASSERT_TRUE(dir_.WriteSql("velmar_memstatsum.sql", "1000|^$\n9999|^$\n"));
  ASSERT_TRUE(dir_.WriteSql("velmar_memstat.sql", name + "|^100|^1|^600|^$\nB|^300|^2|^400|^$\n"));
  const std::vector<sAltiMemStat> rows = MemStatPass();
  ASSERT_EQ(rows.size(), 2u);
  // The 70-character name keeps its first 63 characters.
  EXPECT_EQ(std::string(rows[0].name), name.substr(0, 63));
  EXPECT_FLOAT_EQ(rows[0].usage, 10.0f);  // the first row of the sum file counts
  EXPECT_FLOAT_EQ(rows[1].usage, 30.0f);
  EXPECT_EQ(rows[1].maxTotalSize, 400);
  // The log puts the name in brackets and prints the usage with two decimals.
  EXPECT_NE(dir_.Log("Gathering.log").find("[B] 300 / 2 / 400 / 30.00\n"), std::string::npos);
}

TEST_F(StorageCommandTest, MemStatWithASumOfZeroGivesUsageZero) {
  // Three sums that must each give usage 0: a literal 0, a field that is not a number, and no data
  // row at all, only a banner line. Both rows are still reported.
  for (const char* sum : {"0|^$\n", "no number|^$\n", ""}) {
    ASSERT_TRUE(dir_.WriteSql("velmar_memstatsum.sql", std::string(sum) + "banner\n"));
    ASSERT_TRUE(dir_.WriteSql("velmar_memstat.sql", "A|^100|^1|^0|^$\nB|^0|^1|^0|^$\n"));
    const std::vector<sAltiMemStat> rows = MemStatPass();
    ASSERT_EQ(rows.size(), 2u) << sum;
    EXPECT_EQ(rows[0].usage, 0.0f) << sum;
    EXPECT_EQ(rows[1].usage, 0.0f) << sum;
  }
}

// Without the sum file, the pass logs the missing path, yields no rows and never writes the memory
// status section.
TEST_F(StorageCommandTest, MemStatWithoutTheSumFileGivesNoRows) {
  ASSERT_TRUE(dir_.WriteSql("velmar_memstat.sql", "A|^100|^1|^600|^$\n"));
  EXPECT_TRUE(MemStatPass().empty());
  const std::string log = dir_.Log("Gathering.log");
  EXPECT_NE(log.find("file not exist path["), std::string::npos);
  EXPECT_EQ(log.find("[Altibase Mem Status]"), std::string::npos);
}

TEST_F(StorageCommandTest, MemTsWritesTheStatementOfTheVersionAndDescribesTheStatus) {
  // The status table maps bits 1, 2 and 4. In the .out file, the first row has 13 fields and ends
  // in status 3, the second has status 0, and the third has only 12 fields.
  ASSERT_TRUE(
      dir_.WriteSql("velmar_memtsstat.sql", "1|^OFFLINE|^$\n2|^ONLINE|^$\n4|^DROPPED|^$\n"));
  ASSERT_TRUE(dir_.WriteSql("velmar_memts.out",
                            "0|^1|^4194304|^4294967296|^4194304|^4194304.7|^128|^16|^0|^0|^3200|^"
                            "128|^3|^$\n"
                            "1|^0|^0|^0|^0|^0|^0|^0|^0|^0|^0|^0|^0|^$\n"
                            "2|^0|^0|^0|^0|^0|^0|^0|^0|^0|^0|^0|^$\n"));
  // Each pass rewrites velmar_memts.sql, so after the loop the file holds the statement for
  // "15.1.1", the DECODE form.
  for (const char* version : {"5.1.1.2", "15.1.1"}) {
    // The version is set before the pass because the written statement must equal CommandText of
    // that version's column.
    app_->GetAgentInfo().SetDbVersion(version);
    const std::vector<sAltiMemTs> rows = MemTsPass();
    const std::string written = ReadSql("velmar_memts.sql");
    EXPECT_EQ(written, CAltiMemTs::CommandText(CAltiMemTs::MaxSizeColumn(version)));
    EXPECT_TRUE(written.ends_with(" FROM v$mem_tablespaces a, v$database b;\nexit; ")) << written;
    ASSERT_EQ(rows.size(), 2u);  // the row of twelve fields is skipped
    EXPECT_EQ(rows[0].maxSize, 4294967296LL);
    // 4194304.7 becomes 4194304.0: the fraction is dropped, not rounded.
    EXPECT_EQ(rows[0].dbFileSize, 4194304.0);  // truncated like the other numbers
    EXPECT_EQ(rows[0].freePageCount, 16);
    EXPECT_STREQ(rows[0].statusText, "OFFLINE, ONLINE");
    EXPECT_STREQ(rows[1].statusText, "");
    EXPECT_EQ(rows[1].collectTime, 1700000000u);
  }
  const std::string written = ReadSql("velmar_memts.sql");
  EXPECT_NE(written.find("DECODE(a.MAXSIZE, 140737488322560, b.MEM_MAX_DB_SIZE, a.MAXSIZE)|| '|'"),
            std::string::npos);
}

// With the .out file ready but no status file, the pass gives no rows and writes no statement.
TEST_F(StorageCommandTest, MemTsWithoutTheStatusFileRunsNothing) {
  ASSERT_TRUE(dir_.WriteSql("velmar_memts.out", "0|^1|^2|^3|^4|^5|^6|^7|^8|^9|^10|^11|^2|^$\n"));
  EXPECT_TRUE(MemTsPass().empty());
  // access returns -1 only for a missing file. The first check confirms that the prepared output
  // is present, the second that no statement was written.
  EXPECT_NE(access((dir_ / "cmdmode_sql/velmar_memts.out").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir_ / "cmdmode_sql/velmar_memts.sql").c_str(), F_OK), -1);
  EXPECT_EQ(dir_.Log("Gathering.log").find("[Altibase MEM TS Status]"), std::string::npos);
}

}  // namespace
