// The tablespace monitor against the stand-in database in both collection modes: each usage as
// PostgreSQL computes the same ROUND expression over the stand-in's rows (memory tablespaces
// with and without a limit of their own, the undo tablespace, disk tablespaces, a type without
// a text), the state texts, the rows as the manager peer decodes them, and a pass over 40
// tablespaces in command mode, whose time is printed.
#include "altits.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "abmgr.h"
#include "collect/collect_fixture.h"

namespace {

const std::string kTsDecode =
    "uint32,string,uint32,uint32,int64,uint32,int64,uint32,uint32,int32,float,string,string,"
    "uint32,rest";

// One value of a query through psql; "" when it fails.
std::string StandinValue(const std::string& sql) {
  const std::string command = StandinStateDir() + "/psql.sh -At -c \"" + sql + "\"";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return "";
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), out) != nullptr) text += buffer;
  pclose(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The usage PostgreSQL computes for a tablespace: the monitor's own ROUND expressions.
float StandinUsage(uint32_t id, int32_t type) {
  const std::string sid = std::to_string(id);
  const std::string sql =
      CAltiTs::IsMemoryType(type)
          ? "SELECT ROUND((M.ALLOC_PAGE_COUNT - M.FREE_PAGE_COUNT) * T.PAGE_SIZE / "
            "(CASE WHEN M.MAXSIZE = 140737488322560 THEN D.MEM_MAX_DB_SIZE ELSE M.MAXSIZE END) "
            "* 100, 2) FROM V\\$DATABASE D, V\\$TABLESPACES T, V\\$MEM_TABLESPACES M WHERE "
            "T.ID = M.SPACE_ID AND M.SPACE_ID = " +
                sid
          : "SELECT CASE WHEN " + std::to_string(type) +
                " = 7 THEN ROUND(((SELECT SUM(TOTAL_EXTENT_COUNT * PAGE_COUNT_IN_EXTENT) FROM "
                "V\\$UDSEGS) + (SELECT SUM(TOTAL_EXTENT_COUNT * PAGE_COUNT_IN_EXTENT) FROM "
                "V\\$TSSEGS)) / D.MAX * 100, 2) ELSE ROUND(ALLOCATED_PAGE_COUNT / D.MAX * 100, 2) "
                "END FROM V\\$TABLESPACES T, (SELECT SPACEID, SUM(CASE WHEN MAXSIZE = 0 THEN "
                "CURRSIZE ELSE MAXSIZE END) AS MAX FROM V\\$DATAFILES GROUP BY SPACEID) D WHERE "
                "T.ID = D.SPACEID AND D.SPACEID = " +
                sid;
  const std::string value = StandinValue(sql);
  return value.empty() ? 0.0f : std::stof(value);
}

class AltiTsTest : public CollectTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    CollectTest::SetUp();
    if (IsSkipped()) return;
    app_->m_nCollectType = GetParam();
    ASSERT_TRUE(CopyCmdFiles({"velmar_ts.sql"}));
    ASSERT_TRUE(OpenDb(db_));
    ts_.Init();
  }
  void TearDown() override {
    if (db_.IsOpen()) db_.Close();
    CollectTest::TearDown();
  }
  std::vector<sAltiTs> Pass() {
    auto lock = ts_.LockForPass();
    ts_.Collect(&db_);
    ts_.Analyze();
    return ts_.SnapshotRows();
  }
  // Tablespaces 100.. of the given types (memory ones with a limit of their own, disk ones
  // with two datafiles), each with usage growing with its id.
  static void AddTablespaces(const std::vector<int>& types, uint32_t state = 2) {
    std::string sql;
    for (size_t i = 0; i < types.size(); ++i) {
      const std::string id = std::to_string(100 + i);
      const std::string alloc = std::to_string(100 + 37 * i);
      sql += "INSERT INTO v$tablespaces VALUES (" + id + ", 'TBS_" + id + "', " +
             std::to_string(state) + ", 2, 25600, 64, " + alloc + ", 8192, 3, " +
             std::to_string(types[i]) + ");";
      if (CAltiTs::IsMemoryType(types[i])) {
        sql += "INSERT INTO v$mem_tablespaces VALUES (" + id + ", 1, 4194304, 0, 1073741824, 0, " +
               "0, " + std::to_string(1000 + 91 * i) + ", 13, 0, 0, 0, 0, 2);";
      } else {
        sql += "INSERT INTO v$datafiles VALUES (" + id + ", '/d/" + id +
               "a.dbf', 0, 0, 0, 6400, 0, 0, 2), (" + id + ", '/d/" + id +
               "b.dbf', 0, 12800, 0, 6400, 1, 0, 2);";
      }
    }
    ASSERT_EQ(StandinSql(sql), 0);
  }

  CABMgr db_;
  CAltiTs ts_;
};

// The seed tablespaces: memory without a limit of its own (against MEM_MAX_DB_SIZE), memory
// with one, disk system, undo, disk user; then a type without a text and the state 0x81.
TEST_P(AltiTsTest, UsageIsThatOfTheDatabasesRoundExpression) {
  AddTablespaces({9}, 0x81);
  const std::vector<sAltiTs> rows = Pass();
  ASSERT_EQ(rows.size(), 6u);
  // The seeds, worked out by hand: (128 - 16) * 32768 / 4 GiB, (2048 - 512) * 32768 / 2 GiB,
  // 9600 / 12800, (15 + 4) * 64 / 25600, 19200 / (25600 + 12800).
  const std::map<uint32_t, float> seeds = {
      {0, 0.09f}, {1, 2.34f}, {2, 75.0f}, {3, 4.75f}, {4, 50.0f}};
  for (const sAltiTs& row : rows) {
    EXPECT_FLOAT_EQ(row.usage, StandinUsage(row.id, row.type)) << row.id;
    if (seeds.contains(row.id)) {
      EXPECT_FLOAT_EQ(row.usage, seeds.at(row.id)) << row.id;
      EXPECT_STREQ(row.stateText, "ONLINE");
    }
    EXPECT_EQ(row.collectTime, 1700000000u);
  }
  const sAltiTs& extra = rows.back();
  EXPECT_EQ(extra.id, 100u);
  EXPECT_STREQ(extra.stateText, "OFFLINE, DROPPED");
  EXPECT_STREQ(extra.typeText, "");
  EXPECT_STREQ(rows[0].typeText, "MEMORY SYSTEM DICTIONARY");
  EXPECT_STREQ(rows[3].typeText, "DISK SYSTEM UNDO");
  EXPECT_EQ(rows[4].allocPages, 19200);
  EXPECT_EQ(rows[4].datafileCount, 2u);
}

TEST_P(AltiTsTest, StateZeroGivesAnEmptyText) {
  AddTablespaces({4}, 0);
  const std::vector<sAltiTs> rows = Pass();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_STREQ(rows.back().stateText, "");
  EXPECT_STREQ(rows.back().typeText, "DISK USER DATA");
}

TEST_P(AltiTsTest, RowsReachThePeerInWireOrder) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  AddTablespaces({9}, 0x81);
  const std::vector<sAltiTs> rows = Pass();
  Serve(R"([{"request":10005,"sub":17004,"decode":")" + kTsDecode + R"("},
            {"request":10005,"sub":17004,"decode":")" +
            kTsDecode + "\"}]",
        [this](InetSocket& sock, int code) {
          if (code != 10005) return false;
          ts_.Send(&sock);
          return true;
        });
  EXPECT_EQ(ReplyCodes(), (std::vector<std::vector<int>>{{1, 1, 1, 1, 1, 1, 5}, {5}}));
  const std::vector<Json::Value> records = Records();
  ASSERT_EQ(records.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json::Value& r = records[i];
    ASSERT_EQ(r.size(), 15u);
    EXPECT_EQ(r[0][1].asUInt(), rows[i].id);
    EXPECT_EQ(r[1][1].asString(), rows[i].name);
    EXPECT_EQ(r[2][1].asUInt(), rows[i].state);
    EXPECT_EQ(r[3][1].asUInt(), rows[i].datafileCount);
    EXPECT_EQ(r[4][1].asInt64(), rows[i].totalPages);
    EXPECT_EQ(r[5][1].asUInt(), rows[i].extentPages);
    EXPECT_EQ(r[6][1].asInt64(), rows[i].allocPages);
    EXPECT_EQ(r[7][1].asUInt(), rows[i].pageSize);
    EXPECT_EQ(r[8][1].asUInt(), rows[i].nextFileId);
    EXPECT_EQ(r[9][1].asInt(), rows[i].type);
    EXPECT_FLOAT_EQ(r[10][1].asFloat(), rows[i].usage);
    EXPECT_EQ(r[11][1].asString(), rows[i].stateText);
    EXPECT_EQ(r[12][1].asString(), rows[i].typeText);
    EXPECT_EQ(r[13][1].asUInt(), 1700000000u);
    EXPECT_EQ(r[14][1].asString(), "");
  }
  EXPECT_EQ(records.back()[11][1].asString(), "OFFLINE, DROPPED");
}

// Forty tablespaces: in command mode one usage file is written and run per tablespace. Each
// usage is its own (no value of another tablespace), and the time of the pass is printed.
TEST_P(AltiTsTest, FortyTablespacesEachWithItsOwnUsage) {
  std::vector<int> types;
  for (int i = 0; i < 35; ++i) types.push_back(i % 5 == 0 ? 2 : 4);
  AddTablespaces(types);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<sAltiTs> rows = Pass();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  ASSERT_EQ(rows.size(), 40u);
  for (const sAltiTs& row : rows) {
    EXPECT_FLOAT_EQ(row.usage, StandinUsage(row.id, row.type)) << row.id;
  }
  std::cout << "[          ] pass over 40 tablespaces ("
            << (GetParam() == 0 ? "database" : "command") << " mode): " << millis << " ms\n";
}

// The datafile-size usage (a facility the monitor does not use): the summed current sizes
// against the largest maximum, limited to 100.
TEST_P(AltiTsTest, DatafileSizeUsage) {
  EXPECT_FLOAT_EQ(CollectTsSize(&db_, 3), 25.0f);   // 6400 of 25600
  EXPECT_FLOAT_EQ(CollectTsSize(&db_, 4), 100.0f);  // 25600 of 25600
  EXPECT_NE(Log("altits.log").find("CollectTsSize - ret [25.00] used[25] cur[6400] Max[25600]\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, AltiTsTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Db" : "Command"; });

}  // namespace
