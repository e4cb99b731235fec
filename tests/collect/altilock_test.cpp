// The lock monitor against the stand-in database in both collection modes. Command mode runs
// the lock file through the isql stand-in; in DB mode the database-time statement runs as it
// is, and the lock statement in the form the stand-in accepts (its column alias in double
// quotes), through the same cursor binds and row handling. The seeds: transaction 1001 holds
// two locks, 1002 waits for it, 1003 came through replication and never updated, 1004 has
// ended. The stand-in's clock is that of a host at UTC+9.
#include "altilock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "abmgr.h"
#include "collect/collect_fixture.h"

namespace {

const std::string kLockDecode = "int64,int64,int32,int64,string,int32,rest";

// The lock statement as PostgreSQL accepts it.
class StandinLock : public CAltiLock {
 public:
  StandinLock() {
    statement_ = kLockQuery;
    const size_t at = statement_.find("'LOGFILE#'");
    if (at != std::string::npos) statement_.replace(at, 10, "\"LOGFILE#\"");
  }
  const std::string& statement() const { return statement_; }

 protected:
  const char* LockStatement() const override { return statement_.c_str(); }

 private:
  std::string statement_;
};

class AltiLockTest : public CollectTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    CollectTest::SetUp();
    if (IsSkipped()) return;
    const char* tz = getenv("TZ");
    if (tz != nullptr) oldTz_ = tz;
    setenv("TZ", "KST-9", 1);  // the host of the stand-in's clock
    tzset();
    app_->m_nCollectType = GetParam();
    app_->m_nMaxLock = 10;
    ASSERT_TRUE(CopyCmdFiles({"velmar_lock.sql", "velmar_locktime.sql"}));
    ASSERT_TRUE(OpenDb(db_));
    lock_.Init();
  }
  void TearDown() override {
    if (db_.IsOpen()) db_.Close();
    if (oldTz_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", oldTz_.c_str(), 1);
    }
    tzset();
    CollectTest::TearDown();
  }
  std::vector<sAltiLock> Pass() {
    auto lock = lock_.LockForPass();
    lock_.Collect(&db_);
    lock_.Analyze();
    return lock_.SnapshotRows();
  }

  std::string oldTz_;
  CABMgr db_;
  StandinLock lock_;
};

TEST(LockStatementOnTheStandin, DiffersOnlyInTheAliasQuotes) {
  StandinLock lock;
  std::string back = lock.statement();
  back.replace(back.find("\"LOGFILE#\""), 10, "'LOGFILE#'");
  EXPECT_EQ(back, CAltiLock::kLockQuery);
}

TEST_P(AltiLockTest, OneRowPerTransactionWithItsLockTime) {
  // 1001 updated 100 seconds before the database clock of the pass.
  const time_t before = time(nullptr);
  ASSERT_EQ(StandinSql("UPDATE v$transaction SET first_update_time = "
                       "trunc(extract(epoch FROM now())) - 100 WHERE id = 1001"),
            0);
  const std::vector<sAltiLock> rows = Pass();
  const time_t after = time(nullptr);
  ASSERT_EQ(rows.size(), 3u);
  // The stand-in's clock rounds to the nearest second: up to one second ahead of time().
  const uint32_t dbTime = lock_.DbTime();
  EXPECT_GE(dbTime, static_cast<uint32_t>(before));
  EXPECT_LE(dbTime, static_cast<uint32_t>(after) + 1);

  EXPECT_EQ(rows[0].txId, 1001);
  EXPECT_EQ(rows[0].blockTxId, 0);
  EXPECT_EQ(rows[0].logFileNo, 12);
  EXPECT_STREQ(rows[0].statement, "UPDATE orders SET qty = qty + 1 WHERE order_id = 7");
  EXPECT_EQ(rows[0].lockTime, dbTime - rows[0].firstUpdate);
  EXPECT_GE(rows[0].lockTime, 100u);
  EXPECT_LE(rows[0].lockTime, 101u + static_cast<uint32_t>(after - before));

  EXPECT_EQ(rows[1].txId, 1002);
  EXPECT_EQ(rows[1].blockTxId, 1001);
  EXPECT_EQ(rows[1].logFileNo, GetParam() == 0 ? -1 : 0);  // none: -1 in DB mode, "-" in files

  EXPECT_EQ(rows[2].txId, 1003);
  EXPECT_STREQ(rows[2].statement, "REMOTE TX_ID 88001");
  EXPECT_EQ(rows[2].firstUpdate, 0u);
  EXPECT_EQ(rows[2].lockTime, 0u);
  for (const sAltiLock& row : rows) EXPECT_EQ(row.collectTime, 1700000000);
}

// Twelve more transactions: MAXLOCK rows go out, the lowest ids; the log lists them all; a
// second request gets the end frame only.
TEST_P(AltiLockTest, AtMostMaxLockRowsReachThePeer) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  std::string sql;
  for (int i = 0; i < 12; ++i) {
    const std::string id = std::to_string(2012 - i);  // inserted highest first
    sql += "INSERT INTO v$transaction VALUES (" + id + ", 0, 5, 0, 0);" +
           "INSERT INTO v$lock VALUES (" + id + ", 4000);";
  }
  ASSERT_EQ(StandinSql(sql), 0);
  ASSERT_EQ(Pass().size(), 15u);
  Serve(R"([{"request":10005,"sub":17007,"decode":")" + kLockDecode + R"("},
            {"request":10005,"sub":17007,"decode":")" +
            kLockDecode + "\"}]",
        [this](InetSocket& sock, int code) {
          if (code != 10005) return false;
          lock_.Send(&sock);
          return true;
        });
  const std::vector<std::vector<int>> replies = ReplyCodes();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].size(), 11u);
  EXPECT_EQ(replies[1], std::vector<int>{5});
  const std::vector<Json::Value> records = Records();
  ASSERT_EQ(records.size(), 10u);
  const long long ids[] = {1001, 1002, 1003, 2001, 2002, 2003, 2004, 2005, 2006, 2007};
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].size(), 7u);
    EXPECT_EQ(records[i][0][1].asInt64(), ids[i]);
    EXPECT_EQ(records[i][5][1].asInt(), 1700000000);
    EXPECT_EQ(records[i][6][1].asString(), "");
  }
  EXPECT_EQ(records[1][1][1].asInt64(), 1001);
  EXPECT_EQ(records[2][4][1].asString(), "REMOTE TX_ID 88001");
  EXPECT_EQ(records[3][3][1].asInt64(), 5);
  const std::string sending = Log("Sending.log");
  EXPECT_NE(sending.find("[2012] 0 / 0(0) / 5 / "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, AltiLockTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Db" : "Command"; });

}  // namespace
