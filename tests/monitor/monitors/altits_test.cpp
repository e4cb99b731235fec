// The tablespace monitor without a database: the state and type texts, command-mode rows and
// usage files read through a fake isql (which answers a usage file with the tablespace id plus
// 0.5, and prints any other file as it is), and the alert side: item 106 by id and by name, the
// recovery of a definition whose tablespace is gone, and the self-diagnosis of uncovered
// tablespaces.
#include "altits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/alerts/alerttest.h"
#include "monitor/cmdmode_app.h"
#include "selfdiagmgr.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A usage file ends in "= <id>;": the answer is "<id>.5". Other files are printed.
constexpr char kUsageIsql[] =
    "#!/bin/sh\n"
    "while [ $# -gt 1 ]; do\n"
    "  if [ \"$1\" = -f ]; then\n"
    "    case \"$2\" in\n"
    "      *velmar_tssizeusage.sql|*velmar_memtssize.sql)\n"
    "        exec sed -n 's/.*= \\([0-9]*\\);$/\\1.5|^$/p' \"$2\" ;;\n"
    "      *) exec cat \"$2\" ;;\n"
    "    esac\n"
    "  fi\n"
    "  shift\n"
    "done\n"
    "exit 2\n";

struct TextCase {
  uint32_t state;
  int32_t type;
  const char* stateText;
  const char* typeText;
};

class TsTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TsTextTest, StateBitsAndTypeGiveTheirTexts) {
  std::string state = "x:";
  CAltiTs::StateToText(state, GetParam().state);
  EXPECT_EQ(state, std::string("x:") + GetParam().stateText);
  std::string type;
  CAltiTs::TypeToText(type, GetParam().type);
  EXPECT_EQ(type, GetParam().typeText);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TsTextTest,
    ::testing::Values(TextCase{0x81, 0, "OFFLINE, DROPPED", "MEMORY SYSTEM DICTIONARY"},
                      TextCase{0, 7, "", "DISK SYSTEM UNDO"},
                      TextCase{0x2, 8, "ONLINE", "VOLATIME USER DATA"},
                      TextCase{0x407, 9, "OFFLINE, ONLINE, BACKUP, DISCARDED", ""},
                      TextCase{0x808, -1, "", ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

class TsTest : public CmdModeAppTest {
 protected:
  TsTest() : CmdModeAppTest(kUsageIsql) {}

  void SetUp() override {
    CmdModeAppTest::SetUp();
    if (HasFatalFailure()) return;
    app_->m_nSelf = 1;
    ts_.Init();
    alerts_.Init(&sink_, &env_);
    alerts_.GetMsgTab()->LoadSet(false);
    table_.LoadSet(false);
    selfDiag_.Init(&selfSink_, &table_);
    sSelfDiag item{};
    item.mytype = CAltiTs::kSelfDiagType;
    item.alertitem = static_cast<int32_t>(kAlertTablespace);
    item.severe = 2;
    item.thresh = 0.0;
    std::map<int32_t, sSelfDiag> items;
    items[item.mytype] = item;
    selfDiag_.ReplaceItems(std::move(items));
  }

  // One pass over the given tablespace rows (as isql prints them), with the alert evaluation.
  std::vector<sAltiTs> Pass(const std::string& output) {
    EXPECT_TRUE(dir_.WriteSql("velmar_ts.sql", output));
    ts_.Collect(nullptr);
    ts_.Analyze();
    ts_.CheckAlertWith(&alerts_, selfDiag_);
    return ts_.SnapshotRows();
  }
  static std::string Row(int id, const char* name, int type, int state = 2) {
    return std::to_string(id) + "|^" + name + "|^" + std::to_string(state) +
           "|^1|^6400|^64|^1280|^8192|^1|^" + std::to_string(type) + "|^$\n";
  }
  struct SelfSink : SelfDiagSink {
    int AddSelfDiag(const sSelfDiag& r) override {
      posted.push_back(r);
      return 0;
    }
    std::vector<sSelfDiag> posted;
  };

  CAltiTs ts_;
  alerttest::FakeEnv env_;
  alerttest::RecordingSink sink_;
  CAlertMgr alerts_;
  CAlertMsgTab table_;
  SelfSink selfSink_;
  CSelfDiagMgr selfDiag_;
};

// Each tablespace gets the usage of its own usage file, by its type: memory types from the
// memory file, others from the disk file.
TEST_F(TsTest, CommandModeRowsCarryTheUsageOfTheirOwnFile) {
  const std::vector<sAltiTs> rows =
      Pass(Row(0, "SYS_TBS_MEM_DIC", 0, 0x81) + Row(3, "UNDO", 7) + Row(12, "T12", 9) +
           "5|^short|^$\n");  // fewer than ten fields: skipped
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].usage, 0.5f);
  EXPECT_STREQ(rows[0].stateText, "OFFLINE, DROPPED");
  EXPECT_STREQ(rows[0].typeText, "MEMORY SYSTEM DICTIONARY");
  EXPECT_EQ(rows[1].usage, 3.5f);
  EXPECT_EQ(rows[2].usage, 12.5f);
  EXPECT_STREQ(rows[2].typeText, "");
  EXPECT_EQ(rows[2].totalPages, 6400);
  EXPECT_EQ(rows[2].collectTime, 1700000000u);
  const std::string log = dir_.Log("altits.log");
  EXPECT_NE(log.find("CollectMemTsSize start : TSID(0) \n"), std::string::npos);
  EXPECT_NE(log.find("CollectTsUsageSize start : TSID(12) TYPE(9)\n"), std::string::npos);
  EXPECT_NE(log.find("CollectTsUsageSize - ret [12.50] \n"), std::string::npos);
}

// Page counts in command mode: the exponent form reads as its value, a count beyond the 64-bit
// range is held at the end of the range, and a field that is no number reads as 0.
TEST_F(TsTest, CommandModePageCountsStayInTheRange) {
  const struct {
    const char* text;
    int64_t pages;
  } cases[] = {{"1.5E+10", 15000000000},
               {"1e30", std::numeric_limits<int64_t>::max()},
               {"-1e30", std::numeric_limits<int64_t>::min()},
               {"nan", 0},
               {"many", 0}};
  std::string output;
  for (const auto& c : cases) {
    output += std::string("4|^T|^2|^1|^") + c.text + "|^64|^" + c.text + "|^8192|^1|^4|^$\n";
  }
  const std::vector<sAltiTs> rows = Pass(output);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].totalPages, cases[i].pages) << cases[i].text;
    EXPECT_EQ(rows[i].allocPages, cases[i].pages) << cases[i].text;
  }
}

// The usage files are the start-up templates with the tablespace's type and id filled in.
TEST_F(TsTest, UsageFilesAreTheTemplatesFilledIn) {
  Pass(Row(12, "T12", 9) + Row(8, "VOL", 8));
  const std::string templates = std::string(VELMAR_SOURCE_DIR) + "/tests/standin/cmdmode/";
  const std::string disk = ReadAll(templates + "velmar_tssizeusage.sql");
  const std::string memory = ReadAll(templates + "velmar_memtssize.sql");
  ASSERT_FALSE(disk.empty());
  ASSERT_FALSE(memory.empty());
  char expected[2048];
  snprintf(expected, sizeof expected, disk.c_str(), 9, 12);
  EXPECT_EQ(ReadAll(dir_ / "cmdmode_sql/velmar_tssizeusage.sql"), expected);
  snprintf(expected, sizeof expected, memory.c_str(), 8);
  EXPECT_EQ(ReadAll(dir_ / "cmdmode_sql/velmar_memtssize.sql"), expected);
}

// Forty tablespaces with an isql that answers at once: the agent's own part of a command-mode
// pass (forty usage files written and run), printed.
TEST_F(TsTest, FortyTablespacesAgentSideTime) {
  std::string output;
  for (int id = 0; id < 40; ++id) output += Row(id, "T", id % 3 == 0 ? 2 : 4);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<sAltiTs> rows = Pass(output);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  ASSERT_EQ(rows.size(), 40u);
  for (const sAltiTs& row : rows) EXPECT_EQ(row.usage, static_cast<float>(row.id) + 0.5f);
  std::cout << "[          ] command-mode pass over 40 tablespaces, isql answering at once: "
            << millis << " ms\n";
}

// A usage file that cannot be written is not run: the file in its place still holds another
// query (here a link to one that answers 77.5), and the tablespace's usage is 0.
TEST_F(TsTest, UsageFileThatCannotBeWrittenGivesZero) {
  ASSERT_TRUE(dir_.WriteFile("stale.sql", "SELECT ... SPACEID = 77;\nexit; "));
  ASSERT_TRUE(dir_.WriteSql("velmar_ts.sql", ""));
  ASSERT_EQ(
      symlink((dir_ / "stale.sql").c_str(), (dir_ / "cmdmode_sql/velmar_tssizeusage.sql").c_str()),
      0);
  const std::vector<sAltiTs> rows = Pass(Row(4, "USER_DATA", 4) + Row(0, "MEM", 0));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].usage, 0.0f);
  EXPECT_EQ(rows[1].usage, 0.5f);  // the memory file is written and run
}

TEST_F(TsTest, MissingTablespaceFileGivesAnEmptySnapshot) {
  ASSERT_EQ(Pass(Row(1, "A", 4)).size(), 1u);
  ASSERT_EQ(unlink((dir_ / "cmdmode_sql/velmar_ts.sql").c_str()), 0);
  ts_.Collect(nullptr);
  ts_.Analyze();
  EXPECT_TRUE(ts_.SnapshotRows().empty());
}

// num2 3 covers only the tablespace with id 3; num2 -1 covers the one named by str2. The
// uncovered tablespaces go to the self-diagnosis, as one posted alarm each.
TEST_F(TsTest, DefinitionsCoverByIdOrByNameAndTheRestGoToSelfDiagnosis) {
  auto byId = alerttest::MakeAlert(1, kAlertTablespace, 1.0f);
  byId->num2 = 3.0f;
  auto byName = alerttest::MakeAlert(2, kAlertTablespace, 1.0f);
  byName->num2 = -1.0f;
  snprintf(byName->str2, sizeof byName->str2, "USER_DATA");
  auto nobody = alerttest::MakeAlert(3, kAlertTablespace, 1.0f);
  nobody->num2 = -1.0f;
  snprintf(nobody->str2, sizeof nobody->str2, "NO_SUCH");
  alerttest::Store(alerts_, {byId.get(), byName.get(), nobody.get()});
  Pass(Row(3, "UNDO", 7) + Row(4, "USER_DATA", 4) + Row(5, "OTHER", 4) + Row(6, "MORE", 4));
  ASSERT_EQ(sink_.Count(), 2u);
  EXPECT_EQ(sink_.At(0).MYID, 1);
  EXPECT_STREQ(sink_.At(0).value, "3.50");
  EXPECT_EQ(sink_.At(1).MYID, 2);
  EXPECT_STREQ(sink_.At(1).value, "4.50");
  ASSERT_EQ(selfSink_.posted.size(), 2u);
  EXPECT_STREQ(selfSink_.posted[0].szStr2, "OTHER");
  EXPECT_EQ(selfSink_.posted[0].fCurVal, 5.5f);
  EXPECT_EQ(selfSink_.posted[0].nUp, 1);
  EXPECT_STREQ(selfSink_.posted[1].szStr2, "MORE");
  EXPECT_EQ(selfSink_.posted[1].nUp, 0);
  EXPECT_EQ(ts_.SelfDiagCount(), 0u);  // emptied after the check
}

TEST_F(TsTest, SelfSwitchOffGivesNoSelfDiagnosis) {
  app_->m_nSelf = 0;
  Pass(Row(5, "OTHER", 4));
  EXPECT_TRUE(selfSink_.posted.empty());
}

// A raised definition whose tablespace is no longer listed recovers once; a definition that
// was never raised gives nothing.
TEST_F(TsTest, DefinitionOfAGoneTablespaceRecovers) {
  auto gone = alerttest::MakeAlert(1, kAlertTablespace, 1.0f);
  gone->num2 = -1.0f;
  snprintf(gone->str2, sizeof gone->str2, "OLD_NAME");
  auto never = alerttest::MakeAlert(2, kAlertTablespace, 99.0f);
  never->num2 = 4.0f;
  alerttest::Store(alerts_, {gone.get(), never.get()});
  Pass(Row(4, "OLD_NAME", 4));
  ASSERT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(sink_.At(0).nRecover, 0);

  Pass(Row(4, "NEW_NAME", 4));
  ASSERT_EQ(sink_.Count(), 2u);
  EXPECT_EQ(sink_.At(1).MYID, 1);
  EXPECT_EQ(sink_.At(1).nRecover, 1);
  Pass(Row(9, "OTHER", 4));
  EXPECT_EQ(sink_.Count(), 2u);
}

}  // namespace
