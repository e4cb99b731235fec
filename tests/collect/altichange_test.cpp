// The parameter and replication monitors against the stand-in database in both collection
// modes: the rows as the manager peer decodes them, and a replication change that waits
// through passes without a request until one takes it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "abmgr.h"
#include "altiparam.h"
#include "altirep.h"
#include "collect/collect_fixture.h"

namespace {

const std::string kParamDecode = "int32,string,string,string,string,string,string,int32,int32,rest";
const std::string kRepDecode = "string,string,string,int32,string,int32,int64,int32,int32,rest";

class ChangeMonitorDbTest : public CollectTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    CollectTest::SetUp();
    if (IsSkipped()) return;
    app_->m_nCollectType = GetParam();
    ASSERT_TRUE(CopyCmdFiles({"velmar_param.sql", "velmar_rep.sql"}));
    ASSERT_TRUE(OpenDb(db_));
    param_.Init();
    rep_.Init();
  }
  void TearDown() override {
    if (db_.IsOpen()) db_.Close();
    CollectTest::TearDown();
  }
  void Pass(CMonitor& monitor) {
    auto lock = monitor.LockForPass();
    monitor.Collect(&db_);
    monitor.Analyze();
    monitor.CheckAlert(0);
  }
  // One request for sub-code sub, answered by monitor, through the manager peer.
  void Fetch(int sub, const std::string& decode, CMonitor& monitor) {
    Serve(R"([{"request":10005,"sub":)" + std::to_string(sub) + R"(,"decode":")" + decode + "\"}]",
          [&monitor](InetSocket& sock, int code) {
            if (code != 10005) return false;
            monitor.Send(&sock);
            return true;
          });
  }

  CABMgr db_;
  CAltiParam param_;
  CAltiRep rep_;
};

TEST_P(ChangeMonitorDbTest, PropertiesReachThePeerInWireOrder) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  Pass(param_);
  Fetch(17008, kParamDecode, param_);
  EXPECT_EQ(ReplyCodes(), (std::vector<std::vector<int>>{{1, 1, 1, 1, 1, 5}}));
  const std::vector<Json::Value> rows = Records();
  ASSERT_EQ(rows.size(), 5u);
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 10u);
    EXPECT_EQ(rows[i][0][1].asInt(), static_cast<int>(i) + 1);
    EXPECT_EQ(rows[i][7][1].asInt(), 0);
    EXPECT_EQ(rows[i][8][1].asInt(), 1700000000);
    EXPECT_EQ(rows[i][9][1].asString(), "") << "bytes after the last field";
  }
  std::map<std::string, Json::Value> byName;
  for (const Json::Value& row : rows) byName[row[1][1].asString()] = row;
  const Json::Value& logDir = byName["LOGFILE_DIR"];
  const std::vector<std::string> texts = {
      "", "LOGFILE_DIR", "-", "-", "/data/velmar/logs", "/data/velmar/logs2", "-"};
  for (int field = 1; field <= 6; ++field) {
    EXPECT_EQ(logDir[field][1].asString(), texts[field]) << field;
  }
  EXPECT_EQ(byName["MEM_MAX_DB_SIZE"][3][1].asString(), "18446744073709551615");
}

// The first pass records the status; a change is queued with every row, and it stays queued
// through a pass without change (in both modes) until a request takes it.
TEST_P(ChangeMonitorDbTest, StatusChangeWaitsThroughPassesUntilARequestTakesIt) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  Pass(rep_);
  EXPECT_EQ(ReadText(dir_ / "altirep.out"),
            "REP_SITE_B RUN 192.168.10.1 35001 192.168.10.2 35000 42 0\n");
  ASSERT_EQ(StandinSql("UPDATE v$repsender SET status = 0 WHERE rep_name = 'REP_SITE_B'"), 0);
  Pass(rep_);
  Pass(rep_);
  Fetch(17009, kRepDecode, rep_);
  EXPECT_EQ(ReplyCodes(), (std::vector<std::vector<int>>{{1, 1, 5}}));
  const std::vector<Json::Value> rows = Records();
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<std::string> texts = {"REP_SITE_B", "STOP", "192.168.10.1", "", "192.168.10.2"};
  for (int field : {0, 1, 2, 4}) EXPECT_EQ(rows[0][field][1].asString(), texts[field]);
  EXPECT_EQ(rows[0][3][1].asInt(), 35001);
  EXPECT_EQ(rows[0][5][1].asInt(), 35000);
  EXPECT_EQ(rows[0][6][1].asInt64(), 42);
  EXPECT_EQ(rows[0][7][1].asInt(), 1);  // the pass that saw the change
  EXPECT_EQ(rows[1][7][1].asInt(), 0);  // the pass after it
  EXPECT_EQ(rows[1][8][1].asInt(), 1700000000);
  EXPECT_EQ(rows[1][9][1].asString(), "");
  EXPECT_EQ(rep_.QueuedCount(), 0);
  EXPECT_EQ(rep_.Changed(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChangeMonitorDbTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Db" : "Command"; });

}  // namespace
