// The session monitor against the stand-in database (EUC_KR) in both collection modes: the
// MAXSESS + 1 row limit, the outer-join row without a session, the 64-bit client pid, long
// multibyte statements, and the rows as the manager peer decodes them.
#include "altisess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abmgr.h"
#include "collect/collect_fixture.h"

namespace {

// The peer decodes each session row as these fields in this order: id, state, program, 32-bit pid,
// user, idle start, statement, 64-bit pid, collection time, then the empty rest, which makes the
// ten entries checked per record.
const std::string kSessDecode = "int32,string,string,int32,string,int32,string,int64,int32,rest";

// "가" in EUC-KR.
const std::string kGa = "\xB0\xA1";

// Runs every test once per collection mode; the instantiation at the end names mode 0 "Db" and
// mode 1 "Command".
class AltiSessTest : public CollectTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    CollectTest::SetUp();
    if (IsSkipped()) return;
    app_->m_nCollectType = GetParam();
    ASSERT_TRUE(OpenDb(db_));
    sess_.Init();
  }
  void TearDown() override {
    if (db_.IsOpen()) db_.Close();
    CollectTest::TearDown();
  }
  // Holds the monitor's pass lock while collection, analysis and the alert check run in that
  // order, so the snapshot read afterwards comes from one whole pass.
  void Pass() {
    auto lock = sess_.LockForPass();
    sess_.Collect(&db_);
    sess_.Analyze();
    sess_.CheckAlert(0);
  }
  // Copies each row out through the visitor, so the vector is unaffected by later passes or by a
  // fetch.
  std::vector<sAltiSess> Snapshot() {
    std::vector<sAltiSess> rows;
    sess_.ForEachSnapshotRow([&rows](const sAltiSess& row) { rows.push_back(row); });
    return rows;
  }
  // Statements 1000.. without sessions.
  static void AddStatements(int count, const std::string& text) {
    // Every statement gets session 0, so each one adds an outer-join row with no session. A failed
    // ASSERT here ends only this helper, not the calling test.
    std::string sql;
    for (int i = 0; i < count; ++i) {
      sql += "INSERT INTO v$statement VALUES (" + std::to_string(1000 + i) + ", 0, 0, '" + text +
             "');";
    }
    ASSERT_EQ(StandinSql(sql), 0);
  }

  CABMgr db_;
  CAltiSess sess_;
};

TEST_P(AltiSessTest, SeedRowsWithTheOuterJoinRowAndA64BitPid) {
  Pass();
  const std::vector<sAltiSess> rows = Snapshot();
  ASSERT_EQ(rows.size(), 4u);
  bool sawNoSession = false, saw64 = false;
  for (const sAltiSess& row : rows) {
    EXPECT_EQ(row.collectTime, 1700000000);
    if (row.id == 0) {
      sawNoSession = true;  // statement 41 has no session
      EXPECT_STREQ(row.program, "");
      EXPECT_STREQ(row.user, "");
      EXPECT_STREQ(row.state, "");
      EXPECT_EQ(row.clientPid, 0);
      EXPECT_EQ(row.clientPid64, 0);
      EXPECT_EQ(row.idleStart, 0);
      EXPECT_STREQ(row.statement, "SELECT COUNT(*) FROM orders");
    }
    if (row.id == 2) {
      saw64 = true;
      // 4294967301 is 2^32 + 5, so truncating to 32 bits leaves 5.
      EXPECT_EQ(row.clientPid64, 4294967301LL);
      EXPECT_EQ(row.clientPid, 5);  // the low 32 bits
      EXPECT_STREQ(row.program, "batch-loader");
      EXPECT_STREQ(row.state, "SERVICE");
      EXPECT_EQ(row.idleStart, 1700000100);
    }
  }
  EXPECT_TRUE(sawNoSession);
  EXPECT_TRUE(saw64);
  EXPECT_NE(Log("Gathering.log")
                .find("[2] SERVICE / batch-loader / 5 / APPUSER / 1700000100 / "
                      "UPDATE orders SET qty = 0 WHERE order_id = 7 / 4294967301\n"),
            std::string::npos);
}

TEST_P(AltiSessTest, KeepsAtMostMaxSessPlusOneRows) {
  // The 26 added rows plus the four seed rows give 30, more than any limit tried. The limits give
  // 11 rows for 10, 1 row for 0, and 0 rows for -1.
  AddStatements(26, "SELECT 1");
  for (int maxSess : {10, 0, -1}) {
    app_->m_nMaxSess = maxSess;
    Pass();
    EXPECT_EQ(Snapshot().size(), static_cast<size_t>(maxSess + 1)) << maxSess;
  }
}

TEST_P(AltiSessTest, LongMultibyteStatementIsCutOnACharacterBoundary) {
  // 1021 ASCII bytes, then two-byte characters: the 1022-byte cut falls inside the first one.
  AddStatements(1, std::string(1021, 'a') + kGa + kGa);
  Pass();
  bool found = false;
  for (const sAltiSess& row : Snapshot()) {
    // The seed statements begin with uppercase keywords, so a leading 'a' picks out the added row.
    if (row.statement[0] != 'a') continue;
    found = true;
    EXPECT_EQ(std::string(row.statement), std::string(1021, 'a'));
  }
  EXPECT_TRUE(found);
}

TEST_P(AltiSessTest, RowsReachThePeerInWireOrder) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  // At 1002 bytes this statement is under the cut and reaches the peer whole.
  AddStatements(1, std::string(1000, 'b') + kGa);
  Pass();
  Serve(std::string(R"([{"request":10005,"sub":17003,"decode":")") + kSessDecode + "\"}]",
        [this](InetSocket& sock, int code) {
          if (code != 10005) return false;
          sess_.Send(&sock);
          return true;
        });
  // Four seed rows and the one added statement give five record frames, then end frame 5.
  EXPECT_EQ(ReplyCodes(), (std::vector<std::vector<int>>{{1, 1, 1, 1, 1, 5}}));
  bool saw64 = false, sawLong = false;
  for (const Json::Value& r : Records()) {
    ASSERT_EQ(r.size(), 10u);
    if (r[0][1].asInt() == 2) {
      saw64 = true;
      EXPECT_EQ(r[1][1].asString(), "SERVICE");
      EXPECT_EQ(r[2][1].asString(), "batch-loader");
      EXPECT_EQ(r[3][1].asInt(), 5);
      EXPECT_EQ(r[4][1].asString(), "APPUSER");
      EXPECT_EQ(r[5][1].asInt(), 1700000100);
      EXPECT_EQ(r[7][1].asInt64(), 4294967301LL);
      EXPECT_EQ(r[8][1].asInt(), 1700000000);
    }
    if (r[6][0].asString() == "string_hex") {
      sawLong = true;  // the EUC-KR text is not UTF-8: the peer shows its bytes
      std::string hex;
      // 0x62 is 'b', so the hex is 1000 "62" pairs followed by the two bytes of the EUC-KR
      // character.
      for (int i = 0; i < 1000; ++i) hex += "62";
      EXPECT_EQ(r[6][1].asString(), hex + "b0a1");
    }
  }
  EXPECT_TRUE(saw64);
  EXPECT_TRUE(sawLong);
  EXPECT_EQ(Snapshot().size(), 0u);  // a fetch empties the snapshot
}

INSTANTIATE_TEST_SUITE_P(Modes, AltiSessTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Db" : "Command"; });

}  // namespace
