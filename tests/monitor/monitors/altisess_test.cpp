// The session monitor's own text handling: the multibyte cut and command-mode rows read from a
// fake isql that prints the SQL file as its output.
#include "altisess.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "monitor/cmdmode_app.h"
#include "testutil/iconvtext.h"

namespace {

struct CutCase {
  std::string text;
  size_t n;
  size_t expected;
};

class CutMultibyteTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutMultibyteTest, NeverSplitsATwoByteCharacter) {
  const CutCase& c = GetParam();
  EXPECT_EQ(CAltiSess::CutMultibyte(c.text.c_str(), c.n), c.expected);
}

const std::string kGa = "\xB0\xA1";  // one EUC-KR character

INSTANTIATE_TEST_SUITE_P(
    Cases, CutMultibyteTest,
    ::testing::Values(CutCase{"abc", 2, 2}, CutCase{"abc", 10, 3},
                      CutCase{kGa + kGa, 3, 2},  // the second character would pass n
                      CutCase{"a" + kGa, 2, 1},  // lead byte at the last position
                      CutCase{"a" + kGa + "b", 4, 4},
                      CutCase{std::string(1022, 'x') + kGa, 1023, 1022},
                      CutCase{std::string(1021, 'x') + kGa, 1023, 1023}, CutCase{"", 5, 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

class SessCommandTest : public CmdModeAppTest {
 protected:
  void SetUp() override {
    CmdModeAppTest::SetUp();
    if (HasFatalFailure()) return;
    app_->m_nMaxSess = 10;
    sess_.Init();
  }

  std::vector<sAltiSess> Collect(const std::string& output) {
    EXPECT_TRUE(dir_.WriteSql("velmar_sess.sql", output));
    sess_.Collect(nullptr);
    sess_.Analyze();
    std::vector<sAltiSess> rows;
    sess_.ForEachSnapshotRow([&rows](const sAltiSess& row) { rows.push_back(row); });
    return rows;
  }

  CAltiSess sess_;
};

TEST_F(SessCommandTest, StatementOf1023BytesIsCutBeforeAStartingCharacter) {
  const std::string statement = std::string(1022, 'q') + "\xB0";  // byte 1022 starts a character
  const std::vector<sAltiSess> rows =
      Collect("7|^prog|^4294967301|^SYS|^12|^" + statement + "|^SERVICE|^$\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::string(rows[0].statement), std::string(1022, 'q'));
  EXPECT_EQ(rows[0].clientPid64, 4294967301LL);  // parsed once as 64 bits
  EXPECT_EQ(rows[0].clientPid, 5);
  EXPECT_EQ(rows[0].collectTime, 1700000000);
  EXPECT_NE(dir_.Log("cmd_sess.log").find("nKrsize:1022, strlen:1023 size:1023 \n"),
            std::string::npos);
}

TEST_F(SessCommandTest, RowsOfSixFieldsAreSkippedAndMissingFileGivesNothing) {
  const std::vector<sAltiSess> rows = Collect(
      "1|^a|^10|^U|^0|^select 1|^$\n"
      "2|^b|^20|^U|^0|^select 2|^SERVICE|^$\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 2);
  EXPECT_STREQ(rows[0].state, "SERVICE");

  ASSERT_EQ(unlink((dir_ / "cmdmode_sql/velmar_sess.sql").c_str()), 0);
  sess_.Collect(nullptr);
  sess_.Analyze();
  int count = 0;
  sess_.ForEachSnapshotRow([&count](const sAltiSess&) { ++count; });
  EXPECT_EQ(count, 0);
  EXPECT_NE(dir_.Log("Gathering.log").find("file not exist path["), std::string::npos);
}

// Every state code 0 to 7 appends its name as iconv converts the fixture's UTF-8 text to EUC-KR,
// after what the text held; other codes append nothing.
TEST(SessionStateText, AppendsTheEucKrNameOfTheState) {
  const std::string table = testutil::IconvFile(
      std::string(VELMAR_SOURCE_DIR) + "/tests/fixtures/session_states.tsv", "UTF-8", "EUC-KR");
  ASSERT_FALSE(table.empty()) << "iconv could not convert the fixture";
  std::istringstream in(table);
  int rows = 0;
  for (std::string line; std::getline(in, line); ++rows) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const int code = std::stoi(line.substr(0, tab));
    std::string text = "state: ";
    CAltiSess::AppendStateText(text, code);
    EXPECT_EQ(text, "state: " + line.substr(tab + 1)) << code;
  }
  EXPECT_EQ(rows, 8);
  for (int code : {-1, 8, 100}) {
    std::string text = "kept";
    CAltiSess::AppendStateText(text, code);
    EXPECT_EQ(text, "kept") << code;
  }
}

}  // namespace
