// The datafile, memory statistics and memory tablespace monitors against the stand-in database
// in both collection modes: sizes beyond 32 bits, the usage of every module against their sum,
// the maximum size chosen by the database version, the status texts, and the rows as the
// manager peer decodes them by name. A fetch empties a snapshot, so a second request before the
// next pass gets the end frame alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "abmgr.h"
#include "altidf.h"
#include "altimemstat.h"
#include "altimemts.h"
#include "collect/collect_fixture.h"

namespace {

// The two maximum sizes MaximumSizeByVersionAndStatusTexts expects for tablespace 0; which one
// applies depends on the version text set before the pass.
constexpr int64_t kUnlimited = 140737488322560LL;  // a memory tablespace without its own limit
constexpr int64_t kMemMaxDbSize = 4294967296LL;    // v$database's MEM_MAX_DB_SIZE

// The seed modules of v$memstat: name, alloc_size, alloc_count, max_total_size.
struct Module {
  const char* name;
  int64_t alloc;
  int64_t count;
  int64_t max;
};
// Tests compare snapshot rows and peer records with this table by index, so its order must stay
// that of the rows the memstat monitor produces.
const Module kModules[] = {{"Query_Execute", 104857600, 1200, 209715200},
                           {"Storage_Memory_Manager", 314572800, 50, 524288000},
                           {"Transaction_Table", 8388608, 10, 16777216}};

// The seed datafiles and the one this file adds (spaceid 9): the rows in the database's order.
struct Datafile {
  uint32_t space;
  const char* name;
  // Sizes are 64-bit so that the spaceid-9 row, whose sizes pass 2^32, fits; they are checked
  // against nextSize, maxSize, initSize and currSize in that order.
  int64_t next, max, init, curr;
  int32_t autoextend, io, state;
};
// Only the last entry is not seeded: DatafilesWithSizesBeyond32BitsReachThePeer inserts it, while
// ADatafilePathOf300CharactersKeepsItsFirst255 inserts a different spaceid-9 row and relies only
// on the count.
const Datafile kDatafiles[] = {
    {2, "/data/velmar/system001.dbf", 1280, 0, 12800, 12800, 0, 1500, 2},
    {3, "/data/velmar/undo001.dbf", 1280, 25600, 6400, 6400, 1, 300, 2},
    {4, "/data/velmar/user001.dbf", 1280, 25600, 12800, 12800, 1, 9000, 2},
    {4, "/data/velmar/user002.dbf", 1280, 0, 12800, 12800, 0, 100, 2},
    {9, "/data/velmar/big001.dbf", 4294967296LL, 35184372088832LL, 8589934592LL, 17179869184LL, 1,
     2147483647, 2}};

class StorageTest : public CollectTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    CollectTest::SetUp();
    if (IsSkipped()) return;
    app_->m_nCollectType = GetParam();
    // CollectApp::Start writes only the general command-mode files; these five are the monitors'
    // own queries, needed when the parameter is 1.
    ASSERT_TRUE(CopyCmdFiles({"velmar_df.sql", "velmar_memstat.sql", "velmar_memstatsum.sql",
                              "velmar_memtsstat.sql", "velmar_memts.sql"}));
    ASSERT_TRUE(OpenDb(db_));
    app_->GetAgentInfo().SetDbVersion("7.1.0.1");
    for (CAltiObject* monitor : Monitors()) monitor->Init();
  }
  void TearDown() override {
    if (db_.IsOpen()) db_.Close();
    CollectTest::TearDown();
  }

  // Pass runs the monitors in this order; the order matters to nothing else in these tests.
  std::vector<CAltiObject*> Monitors() { return {&memstat_, &memts_, &df_}; }
  void Pass() {
    for (CAltiObject* monitor : Monitors()) {
      // The lock lives until the end of this iteration, so Collect, Analyze and CheckAlert of one
      // monitor run under one hold.
      auto lock = monitor->LockForPass();
      monitor->Collect(&db_);
      monitor->Analyze();
      monitor->CheckAlert(0);
    }
  }
  template <typename Row, typename Monitor>
  static std::vector<Row> Snapshot(Monitor& monitor) {
    // Rows are copied out of the snapshot; Send, not this read, is what empties it.
    std::vector<Row> rows;
    monitor.ForEachSnapshotRow([&rows](const Row& row) { rows.push_back(row); });
    return rows;
  }

  // The peer asks for sub twice, decoding the records as kind; the decoded records of the
  // first answer. The second answer must be the end frame alone.
  std::vector<Json::Value> FetchTwice(int sub, const std::string& kind, CAltiObject& monitor) {
    // For sub 17006 and kind "datafile" this gives
    // {"request":10005,"sub":17006,"records":"datafile"}; the script repeats it to test the
    // emptied snapshot.
    const std::string step =
        R"({"request":10005,"sub":)" + std::to_string(sub) + R"(,"records":")" + kind + "\"}";
    Serve("[" + step + "," + step + "]", [&monitor](InetSocket& sock, int code) {
      // Returning false on any other code ends Serve's receive loop.
      if (code != 10005) return false;
      monitor.Send(&sock);
      return true;
    });
    const auto replies = ReplyCodes();
    EXPECT_EQ(replies.size(), 2u);
    // The index checks run only with exactly two replies, so a short reply list fails cleanly
    // instead of reading past the vector.
    if (replies.size() == 2) {
      // At least one record frame followed by the end frame, code 5.
      EXPECT_GE(replies[0].size(), 2u);
      EXPECT_EQ(replies[0].back(), 5);
      EXPECT_EQ(replies[1], std::vector<int>{5}) << "a second request before the next pass";
    }
    std::vector<Json::Value> records;
    for (const Json::Value& frame : peer_->Events("frame")) {
      // End frames and frames the peer did not decode into a named record are skipped.
      if (frame["code"].asInt() != 1 || !frame.isMember("record")) continue;
      // Any decoding complaint from the peer, such as a field of the wrong width, fails the test
      // with the list shown.
      EXPECT_EQ(frame["problems"].size(), 0u) << frame["problems"];
      records.push_back(frame["record"]);
    }
    return records;
  }

  CABMgr db_;
  CAltiMemStat memstat_;
  CAltiMemTs memts_;
  CAltiDf df_;
};

TEST_P(StorageTest, DatafilesWithSizesBeyond32BitsReachThePeer) {
  // The insert goes into the test's own copy of the table, so other tests still see the four seed
  // datafiles.
  ASSERT_EQ(StandinSql("INSERT INTO v$datafiles VALUES (9, '/data/velmar/big001.dbf', 4294967296, "
                       "35184372088832, 8589934592, 17179869184, 1, 2147483647, 2)"),
            0);
  Pass();
  const std::vector<sAltiDf> rows = Snapshot<sAltiDf>(df_);
  ASSERT_EQ(rows.size(), std::size(kDatafiles));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Datafile& want = kDatafiles[i];
    EXPECT_EQ(rows[i].spaceId, want.space);
    EXPECT_STREQ(rows[i].name, want.name);
    EXPECT_EQ(rows[i].nextSize, want.next);
    EXPECT_EQ(rows[i].maxSize, want.max);
    EXPECT_EQ(rows[i].initSize, want.init);
    EXPECT_EQ(rows[i].currSize, want.curr);
    EXPECT_EQ(rows[i].autoExtend, want.autoextend);
    EXPECT_EQ(rows[i].ioCount, want.io);
    EXPECT_EQ(rows[i].state, want.state);
    // The collection time is the application's m_nCollectTime set by CollectApp::Start, not the
    // wall clock.
    EXPECT_EQ(rows[i].collectTime, 1700000000u);
  }
  // The skip comes after the snapshot checks, so they still run on a machine without the peer.
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  const std::vector<Json::Value> records = FetchTwice(17006, "datafile", df_);
  ASSERT_EQ(records.size(), std::size(kDatafiles));
  // The added row sorts last, after spaceids 2 to 4.
  const Json::Value& big = records.back();
  EXPECT_EQ(big["spaceid"].asUInt(), 9u);
  EXPECT_EQ(big["name"].asString(), "/data/velmar/big001.dbf");
  EXPECT_EQ(big["nextsize"].asInt64(), 4294967296LL);
  EXPECT_EQ(big["maxsize"].asInt64(), 35184372088832LL);
  EXPECT_EQ(big["initsize"].asInt64(), 8589934592LL);
  EXPECT_EQ(big["currsize"].asInt64(), 17179869184LL);
  EXPECT_EQ(big["autoextend"].asInt(), 1);
  EXPECT_EQ(big["iocount"].asInt(), 2147483647);
  EXPECT_EQ(big["collected"].asUInt(), 1700000000u);
  // Seed rows: system001 does not autoextend and undo001 has a maximum of 25600.
  EXPECT_EQ(records[0]["autoextend"].asInt(), 0);
  EXPECT_EQ(records[1]["maxsize"].asInt64(), 25600);
}

TEST_P(StorageTest, ADatafilePathOf300CharactersKeepsItsFirst255) {
  // A leading slash plus 299 characters makes 300.
  const std::string path = "/" + std::string(299, 'p');
  ASSERT_EQ(StandinSql("INSERT INTO v$datafiles VALUES (9, '" + path + "', 0, 0, 0, 0, 0, 0, 0)"),
            0);
  Pass();
  const std::vector<sAltiDf> rows = Snapshot<sAltiDf>(df_);
  ASSERT_EQ(rows.size(), std::size(kDatafiles));
  // The name buffer keeps the first 255 characters; the remaining 45 are dropped and the row is
  // otherwise kept.
  EXPECT_EQ(std::string(rows.back().name), path.substr(0, 255));
  EXPECT_EQ(rows.back().spaceId, 9u);
}

TEST_P(StorageTest, EveryModuleWithItsShareOfTheSum) {
  Pass();
  double sum = 0;
  // Sum of the maxima: 209715200 + 524288000 + 16777216 = 750780416.
  for (const Module& m : kModules) sum += static_cast<double>(m.max);
  const std::vector<sAltiMemStat> rows = Snapshot<sAltiMemStat>(memstat_);
  ASSERT_EQ(rows.size(), std::size(kModules));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_STREQ(rows[i].name, kModules[i].name);
    EXPECT_EQ(rows[i].allocSize, kModules[i].alloc);
    EXPECT_EQ(rows[i].allocCount, kModules[i].count);
    EXPECT_EQ(rows[i].maxTotalSize, kModules[i].max);
    // Usage is the module's allocation over the sum of all maxima, for example Query_Execute
    // 104857600 / 750780416 * 100 ≈ 13.97.
    EXPECT_NEAR(rows[i].usage, static_cast<double>(kModules[i].alloc) / sum * 100, 1e-4);
  }
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  const std::vector<Json::Value> records = FetchTwice(17002, "memstat", memstat_);
  ASSERT_EQ(records.size(), std::size(kModules));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["name"].asString(), kModules[i].name);
    EXPECT_EQ(records[i]["max_total_size"].asInt64(), kModules[i].max);
    EXPECT_NEAR(records[i]["usage"].asDouble(), static_cast<double>(kModules[i].alloc) / sum * 100,
                1e-4);
  }
}

TEST_P(StorageTest, ASumOfZeroGivesUsageZero) {
  // With every maximum at zero the sum is zero, and each usage must come out 0 rather than a
  // division result.
  ASSERT_EQ(StandinSql("UPDATE v$memstat SET max_total_size = 0"), 0);
  Pass();
  const std::vector<sAltiMemStat> rows = Snapshot<sAltiMemStat>(memstat_);
  ASSERT_EQ(rows.size(), std::size(kModules));
  for (const sAltiMemStat& row : rows) EXPECT_EQ(row.usage, 0.0f) << row.name;
}

// The maximum size of tablespace 0 (no limit of its own) and 1 (2 GiB) for each version text.
struct VersionCase {
  const char* version;
  int64_t max0;
};

TEST_P(StorageTest, MaximumSizeByVersionAndStatusTexts) {
  // Three extra tablespaces with statuses 3, 0 and 1026, which the texts list below expects as
  // "OFFLINE, ONLINE", "" and "ONLINE, DISCARDED".
  ASSERT_EQ(StandinSql("INSERT INTO v$mem_tablespaces VALUES "
                       "(90, 0, 0, 0, 8192, 0, 0, 0, 0, 0, 0, 0, 0, 3),"
                       "(91, 0, 0, 0, 8192, 0, 0, 0, 0, 0, 0, 0, 0, 0),"
                       "(92, 0, 0, 0, 8192, 0, 0, 0, 0, 0, 0, 0, 0, 1026)"),
            0);
  const VersionCase cases[] = {{"7.1.0.1", kMemMaxDbSize},
                               {"5.1.1.2", kUnlimited},
                               {"15.1.1", kMemMaxDbSize},
                               {"5.1.10", kMemMaxDbSize}};
  for (const VersionCase& c : cases) {
    app_->GetAgentInfo().SetDbVersion(c.version);
    Pass();
    const std::vector<sAltiMemTs> rows = Snapshot<sAltiMemTs>(memts_);
    // Two seeded plus three inserted rows; checking this every round shows a new pass does not add
    // to the previous pass's rows.
    ASSERT_EQ(rows.size(), 5u) << c.version;
    EXPECT_EQ(rows[0].maxSize, c.max0) << c.version;
    EXPECT_EQ(rows[1].maxSize, 2147483648LL) << c.version;
    EXPECT_EQ(rows[1].currentSize, 67108864);
    EXPECT_EQ(rows[1].dbFileSize, 67108864.0);
    EXPECT_EQ(rows[1].allocPageCount, 2048);
    EXPECT_EQ(rows[1].freePageCount, 512);
    EXPECT_EQ(rows[1].highLimitPage, 65536);
    const std::vector<std::string> texts = {"ONLINE", "ONLINE", "OFFLINE, ONLINE", "",
                                            "ONLINE, DISCARDED"};
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].statusText, texts[i]);
  }
}

TEST_P(StorageTest, MemoryTablespaceRowsReachThePeer) {
  Pass();
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  const std::vector<Json::Value> records = FetchTwice(17005, "memts", memts_);
  // Only the two seeded memory tablespaces, since nothing is inserted here.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["space_id"].asUInt(), 0u);
  EXPECT_EQ(records[0]["maxsize"].asInt64(), kMemMaxDbSize);
  EXPECT_EQ(records[0]["autoextend_nextsize"].asInt64(), 4194304);
  EXPECT_EQ(records[0]["page_count_per_file"].asInt64(), 3200);
  EXPECT_EQ(records[0]["status_text"].asString(), "ONLINE");
  EXPECT_EQ(records[1]["maxsize"].asInt64(), 2147483648LL);
  EXPECT_EQ(records[1]["dbfile_size"].asDouble(), 67108864.0);
  EXPECT_EQ(records[1]["page_count_in_disk"].asInt64(), 2048);
  EXPECT_EQ(records[1]["space_status"].asInt(), 2);
  EXPECT_EQ(records[1]["collected"].asUInt(), 1700000000u);
}

// Act 2: every data request gets the end frame alone, and the snapshot is still logged and
// emptied.
TEST_P(StorageTest, CollectOnlyAnswersTheEndFrame) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  Pass();
  // Act 2 makes each Send answer the end frame only; act is set back to 1 once Serve returns.
  app_->m_nAct = 2;
  Serve(R"([{"request":10005,"sub":17002},{"request":10005,"sub":17005},
            {"request":10005,"sub":17006}])",
        [this](InetSocket& sock, int code) {
          if (code != 10005) return false;
          // The sub-code picks the monitor; every other sub, here 17006, goes to the datafile
          // monitor.
          const int sub = sock.GetSubMsg();
          (sub == 17002   ? static_cast<CAltiObject&>(memstat_)
           : sub == 17005 ? static_cast<CAltiObject&>(memts_)
                          : df_)
              .Send(&sock);
          return true;
        });
  app_->m_nAct = 1;
  EXPECT_EQ(ReplyCodes(), (std::vector<std::vector<int>>{{5}, {5}, {5}}));
  // Even in act 2 a fetch empties each snapshot.
  EXPECT_TRUE(Snapshot<sAltiDf>(df_).empty());
  EXPECT_TRUE(Snapshot<sAltiMemTs>(memts_).empty());
  EXPECT_TRUE(Snapshot<sAltiMemStat>(memstat_).empty());
  const std::string sending = Log("Sending.log");
  EXPECT_NE(sending.find("[4] /data/velmar/user002.dbf / 1280 / 0 / 12800 / 12800 / 0 / 100 / 2\n"),
            std::string::npos);
  // Usage 1.12 is 8388608 / 750780416 * 100 ≈ 1.117, printed with two decimals.
  EXPECT_NE(sending.find("[Transaction_Table] 8388608 / 10 / 16777216 / 1.12\n"),
            std::string::npos);
  EXPECT_NE(sending.find("[1] 1 / 4194304 / 2147483648 / 67108864 / 67108864.00 / 2048 / 512 / 0 "
                         "/ 65536 / 3200 / 2048 / 2\n"),
            std::string::npos);
}

// The monitor for servers with v$memtbl_info (no monitor set creates it): memory per
// tablespace in KB with the used share of the allocated memory.
TEST_P(StorageTest, MemoryPerTablespaceFromTheTableInfo) {
  // Its query file is not among those copied in SetUp.
  ASSERT_TRUE(CopyCmdFiles({"velmar_memtsv4.sql"}));
  // Not part of Monitors(), so it is driven directly without a pass lock or CheckAlert.
  CAltiMemTsv4 v4;
  v4.Init();
  v4.Collect(&db_);
  v4.Analyze();
  const std::vector<sAltiMemTsv4> rows = Snapshot<sAltiMemTsv4>(v4);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].spaceId, 0);
  EXPECT_STREQ(rows[0].name, "SYS_TBS_MEM_DIC");
  EXPECT_EQ(rows[0].fixedAlloc, 3072);
  EXPECT_EQ(rows[0].fixedUsed, 1536);
  // Usage is used over allocated: 1536 / 3072 * 100 = 50.
  EXPECT_FLOAT_EQ(rows[0].fixedUsage, 50.0f);
  EXPECT_EQ(rows[0].varAlloc, 256);
  EXPECT_EQ(rows[0].varUsed, 128);
  EXPECT_FLOAT_EQ(rows[0].varUsage, 50.0f);
  EXPECT_EQ(rows[0].tableCount, 2);
  EXPECT_EQ(rows[1].fixedAlloc, 8192);
  // Tablespace 1's variable usage: 1000000 / 4194304 * 100 ≈ 23.84, with a tolerance of 0.05 for
  // rounding.
  EXPECT_NEAR(rows[1].varUsage, 1000000.0 / 4194304 * 100, 0.05);
  EXPECT_NE(Log("Gathering.log").find("[0] SYS_TBS_MEM_DIC 3072 1536 50.00 256 128 50.00 2\n"),
            std::string::npos);
}

// Every storage test runs twice, named Db for type 0 and Command for type 1.
INSTANTIATE_TEST_SUITE_P(Modes, StorageTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Db" : "Command"; });

}  // namespace
