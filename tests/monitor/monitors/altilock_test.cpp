// The lock monitor without a database: the statements pinned by their exact text, the row
// handling that both modes share, the database-time correction at several UTC offsets, the
// command-mode parsing of rows read from a fake isql that prints the SQL file as its output, and
// the evaluation of items 110 and 117.
#include "altilock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor/alerts/alerttest.h"
#include "monitor/cmdmode_app.h"

namespace {

// The statements of the monitored database, byte for byte. The lock statement cannot run on
// the stand-in database (its single-quoted column alias), so its text is pinned here.
const std::string kLockStatement =
    "SELECT  TX.ID TX_ID,         LW.WAIT_FOR_TRANS_ID,         DECODE(TX.FIRST_UPDATE_TIME, 0, "
    "0, TX.FIRST_UPDATE_TIME ) FIRST_UPDATE_TIME,         "
    "DECODE(TX.FIRST_UNDO_NEXT_LSN_FILENO, -1, -1, TX.FIRST_UNDO_NEXT_LSN_FILENO) 'LOGFILE#',  "
    "       DECODE(TX.LOG_TYPE, 0, SUBSTR(ST.QUERY, 1, 1022), 'REMOTE TX_ID '||REMOTE_TID) "
    "CURRENT_QUERY FROM      V$TRANSACTION TX,         V$LOCK L         LEFT OUTER JOIN         "
    "(           SELECT ST.SESSION_ID, ST.ID, ST.TX_ID, ST.QUERY           FROM   V$STATEMENT "
    "ST,                  V$SESSION SS           WHERE  SS.ID = ST.SESSION_ID                  "
    "AND SS.CURRENT_STMT_ID = ST.ID         ) ST ON L.TRANS_ID = ST.TX_ID          LEFT OUTER "
    "JOIN          V$REPRECEIVER_TRANSTBL RT ON L.TRANS_ID = RT.LOCAL_TID          LEFT OUTER "
    "JOIN          V$REPRECEIVER RR ON RT.REP_NAME = RR.REP_NAME          LEFT OUTER JOIN       "
    "   V$LOCK_WAIT LW ON L.TRANS_ID = LW.TRANS_ID WHERE    TX.ID = L.TRANS_ID AND TX.STATUS "
    "!= 6 ORDER BY TX.ID, ST.ID, TX.FIRST_UPDATE_TIME DESC ";
const std::string kTimeStatement =
    "select trunc(sysdate - to_date('19700101', 'yyyymmdd')) * 60 * 60 * 24 - (9 * 60 * 60) + "
    "to_char(sysdate,'sssss') unixtime from dual";

TEST(LockStatements, AreTheDatabaseStatementsByteForByte) {
  EXPECT_EQ(std::string(CAltiLock::kLockQuery), kLockStatement);
  EXPECT_EQ(kLockStatement.size(), 1001u);  // printed into a 1024-byte buffer
  EXPECT_EQ(std::string(CAltiLock::kDbTimeQuery), kTimeStatement);
}

sAltiLock Fetched(int64_t tx, uint32_t firstUpdate, const char* statement = "") {
  sAltiLock row{};
  row.txId = tx;
  row.firstUpdate = firstUpdate;
  row.logFileNo = -1;
  strncpy(row.statement, statement, sizeof(row.statement) - 1);
  return row;
}

// TZ set for the life of the object (POSIX forms, no time-zone database needed).
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

class LockTest : public CmdModeAppTest {
 protected:
  void SetUp() override {
    CmdModeAppTest::SetUp();
    if (HasFatalFailure()) return;
    app_->m_nMaxLock = 10;
    lock_.Init();
  }

  // One pass over the rows handed to the shared row handling.
  std::vector<sAltiLock> Rows(uint32_t dbTime, const std::vector<sAltiLock>& fetched) {
    lock_.BeginRows(dbTime);
    for (const sAltiLock& row : fetched) lock_.AddRow(row);
    lock_.EndRows();
    lock_.Analyze();
    return lock_.SnapshotRows();
  }
  // One command-mode pass over the given isql outputs.
  std::vector<sAltiLock> Command(const std::string& timeOutput, const std::string& lockOutput) {
    EXPECT_TRUE(dir_.WriteSql("velmar_locktime.sql", timeOutput));
    EXPECT_TRUE(dir_.WriteSql("velmar_lock.sql", lockOutput));
    lock_.Collect(nullptr);
    lock_.Analyze();
    return lock_.SnapshotRows();
  }

  CAltiLock lock_;
};

// Several rows of one transaction (several locks, several statements): the first one is kept;
// rows come out in ascending transaction id; a row without first update has lock time 0 after
// one that had one; a first update not before the database time gives 0.
TEST_F(LockTest, FirstRowOfATransactionWinsAndLockTimesFollowTheDatabaseClock) {
  const std::vector<sAltiLock> rows =
      Rows(1000, {Fetched(7, 900, "first"), Fetched(7, 100, "second"), Fetched(3, 400, "three"),
                  Fetched(5, 0, "no update"), Fetched(9, 1000, "same second"),
                  Fetched(11, 1200, "skew")});
  ASSERT_EQ(rows.size(), 5u);
  const int64_t ids[] = {3, 5, 7, 9, 11};
  const uint32_t times[] = {600, 0, 100, 0, 0};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].txId, ids[i]);
    EXPECT_EQ(rows[i].lockTime, times[i]) << ids[i];
    EXPECT_EQ(rows[i].collectTime, 1700000000);
  }
  EXPECT_STREQ(rows[2].statement, "first");
  EXPECT_EQ(rows[1].firstUpdate, 0u);
  EXPECT_EQ(lock_.DbTime(), 1000u);
}

struct TzCase {
  const char* tz;
  int64_t added;  // 32400 less the zone's offset
};

class LockTimeZone : public LockTest, public ::testing::WithParamInterface<TzCase> {};

// The database-time statement takes the clock to be nine hours ahead of UTC; the value read is
// corrected by the host's own offset, in both modes.
TEST_P(LockTimeZone, DatabaseTimeIsCorrectedByTheHostsOffset) {
  ScopedTz tz(GetParam().tz);
  EXPECT_EQ(lock_.CorrectDbTime(1700000000), 1700000000 + GetParam().added);
  const std::vector<sAltiLock> rows =
      Command("1700000000|^$\n", "42|^0|^1699999900|^12|^update t|^$\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(lock_.DbTime(), 1700000000 + GetParam().added);
  EXPECT_EQ(rows[0].lockTime, 100 + GetParam().added);
}

INSTANTIATE_TEST_SUITE_P(Zones, LockTimeZone,
                         ::testing::Values(TzCase{"KST-9", 0}, TzCase{"UTC0", 32400},
                                           TzCase{"EST5", 32400 + 5 * 3600}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Transaction ids above 2^53 stay apart, a first update time after 2038 is kept whole, and
// fields that are no number ("-") read as 0.
TEST_F(LockTest, CommandModeReadsIdsAsIntegersAndTimesUnsigned) {
  ScopedTz tz("KST-9");
  const std::vector<sAltiLock> rows =
      Command("4102444900|^$\n",
              "9007199254740993|^9007199254740992|^4102444800|^-|^a|^$\n"
              "9007199254740992|^-|^0|^9007199254740995|^b|^$\n"
              "17|^1|^5|^6|^$\n");  // four fields: skipped
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].txId, 9007199254740992LL);
  EXPECT_EQ(rows[0].blockTxId, 0);
  EXPECT_EQ(rows[0].logFileNo, 9007199254740995LL);
  EXPECT_STREQ(rows[0].statement, "b");
  EXPECT_EQ(rows[1].txId, 9007199254740993LL);
  EXPECT_EQ(rows[1].blockTxId, 9007199254740992LL);
  EXPECT_EQ(rows[1].firstUpdate, 4102444800u);
  EXPECT_EQ(rows[1].lockTime, 100u);
  EXPECT_EQ(rows[1].logFileNo, 0);
}

TEST_F(LockTest, CommandModeWithoutTheTimeFileRunsNoLockFile) {
  ASSERT_EQ(Command("1700000000|^$\n", "1|^0|^5|^6|^x|^$\n").size(), 1u);
  ASSERT_EQ(unlink((dir_ / "cmdmode_sql/velmar_locktime.sql").c_str()), 0);
  lock_.Collect(nullptr);
  lock_.Analyze();
  EXPECT_TRUE(lock_.SnapshotRows().empty());
  EXPECT_NE(dir_.Log("Gathering.log").find("file not exist path["), std::string::npos);
}

// No usable time row: the local clock stands in, with the error line.
TEST_F(LockTest, CommandModeWithoutATimeRowUsesTheLocalClock) {
  alerttest::FakeEnv env;
  env.now = 1800000000;
  lock_.SetEnv(&env);
  const std::vector<sAltiLock> rows = Command("no rows\n", "1|^0|^1799999000|^6|^x|^$\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(lock_.DbTime(), 1800000000u);
  EXPECT_EQ(rows[0].lockTime, 1000u);
  EXPECT_NE(dir_.Log("Gathering.log").find("error dbunxitime : 1800000000\n"), std::string::npos);
}

// Items 110 and 117 on the snapshot: the count, the longest lock time with the lower id among
// equals as sub-value, and the clear flag when there is no lock, which recovers a raised alert.
class LockAlerts : public LockTest {
 protected:
  void SetUp() override {
    LockTest::SetUp();
    alerts_.Init(&sink_, &env_);
    alerts_.GetMsgTab()->LoadSet(false);
  }
  void Evaluate(int item) {
    std::vector<sAlert> copies;
    alerts_.GetAlertItems(item, copies);
    lock_.CheckEachAlert(alerts_, copies, item);
  }

  alerttest::FakeEnv env_;
  alerttest::RecordingSink sink_;
  CAlertMgr alerts_;
};

TEST_F(LockAlerts, CountAndLongestLockRaiseAndRecoverWhenTheLocksGo) {
  auto count = alerttest::MakeAlert(1, kAlertLockCount, 3.0f);
  auto longest = alerttest::MakeAlert(2, kAlertLockTime, 500.0f);
  alerttest::Store(alerts_, {count.get(), longest.get()});
  Rows(2000, {Fetched(8, 1400), Fetched(4, 1400), Fetched(6, 1900)});
  Evaluate(kAlertLockCount);
  Evaluate(kAlertLockTime);
  ASSERT_EQ(sink_.Count(), 2u);
  EXPECT_EQ(sink_.At(0).MYID, 1);
  EXPECT_STREQ(sink_.At(0).value, "3.00");
  EXPECT_EQ(sink_.At(1).MYID, 2);
  EXPECT_STREQ(sink_.At(1).value, "600.00");
  EXPECT_EQ(sink_.At(1).fSubVal, 4.0f);  // tx 4 and 8 hold 600 s; the lower id wins

  Rows(2010, {});
  Evaluate(kAlertLockCount);
  Evaluate(kAlertLockTime);
  ASSERT_EQ(sink_.Count(), 4u);
  EXPECT_EQ(sink_.At(2).nRecover, 1);
  EXPECT_STREQ(sink_.At(2).value, "0.00");
  EXPECT_EQ(sink_.At(3).nRecover, 1);
  EXPECT_EQ(sink_.At(3).MYID, 2);
}

// With the most-severe-only switch, the kept copy of item 117 is raised with its sub-value.
TEST_F(LockAlerts, MostSevereOnlyRaisesTheLongestLockWithItsTransaction) {
  app_->m_nTopAlert = 1;
  env_.top = 1;
  auto low = alerttest::MakeAlert(1, kAlertLockTime, 10.0f, 0, 2);
  auto high = alerttest::MakeAlert(2, kAlertLockTime, 10.0f, 0, 5);
  alerttest::Store(alerts_, {low.get(), high.get()});
  Rows(2000, {Fetched(0x100000007LL, 1000)});
  Evaluate(kAlertLockTime);
  ASSERT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(sink_.At(0).MYID, 2);
  EXPECT_EQ(sink_.At(0).fSubVal, 7.0f);  // the low 32 bits of the transaction id
  EXPECT_STREQ(sink_.At(0).value, "1000.00");
  app_->m_nTopAlert = 0;
}

}  // namespace
