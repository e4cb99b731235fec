// The statistics history of the real agent as the manager peer fetches and decodes it: records
// hold the differences between passes (the logon count as read), the history keeps 23 records
// and a fetch empties it, and an old manager or act 2 gets the end frame only.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "agent_collect/collectrig.h"

namespace collecttest {
namespace {

// Field indexes of a decoded statistics record (wire order).
enum StatField {
  kLogonCurrent = 0,
  kDataPageRead = 2,
  kDataPageGets = 4,
  kSessionCommit = 10,
  kRedoBytes = 16,
  kLockAcquired = 31,
  kCpu = 33,
  kMem = 34,
  kWaiting = 35,
  kReady = 36,
  kExecuting = 37,
  kHitRatio = 41,
  kCollectTime = 42,
  kRest = 43,
};

// Every field in wire order with its kind, and nothing after the last one.
void ExpectStatLayout(const Json::Value& record) {
  ASSERT_EQ(record.size(), 44u) << record.toStyledString();
  for (int i = 0; i < 33; ++i) EXPECT_EQ(record[i][0].asString(), "int64") << i;
  EXPECT_EQ(record[kCpu][0].asString(), "float");
  EXPECT_EQ(record[kMem][0].asString(), "float");
  for (int i = kWaiting; i < kHitRatio; ++i) EXPECT_EQ(record[i][0].asString(), "int32") << i;
  EXPECT_EQ(record[kHitRatio][0].asString(), "float");
  EXPECT_EQ(record[kCollectTime][0].asString(), "int32");
  EXPECT_EQ(record[kRest][1].asString(), "") << "bytes after the last field";
}

// Collection times never go back (oldest first) and none is before after. Times are whole
// seconds, and a pass that starts late can end in the same second as the one before it.
void ExpectOrderedAfter(const std::vector<Json::Value>& records, long long after) {
  for (const Json::Value& r : records) {
    EXPECT_GE(IntField(r, kCollectTime), after);
    after = IntField(r, kCollectTime);
  }
}

long long LastTime(const std::vector<Json::Value>& records) {
  return records.empty() ? 0 : IntField(records.back(), kCollectTime);
}

float HitRatio(float reads, float gets) { return (1.0f - reads / gets) * 100.0f; }

class StatHistory : public CollectAgent {};

class StatDifferences : public StatHistory, public ::testing::WithParamInterface<int> {};

TEST_P(StatDifferences, TheRecordAfterAChangeHoldsTheDifferences) {
  StartManager({});
  StartAgent(GetParam());
  ASSERT_TRUE(WaitPasses(3)) << rig_.Log("agent_monitor.log");
  // The first pass of the process never enters the history: these records are passes 2 on,
  // with nothing changed since pass 1.
  const std::vector<Json::Value> first = FetchStats();
  ASSERT_GE(first.size(), 2u);
  const time_t now = time(nullptr);
  for (const Json::Value& r : first) {
    ExpectStatLayout(r);
    EXPECT_EQ(IntField(r, kLogonCurrent), 3);
    for (int i = 1; i < 33; ++i) EXPECT_EQ(IntField(r, i), 0) << "counter " << i;
    EXPECT_EQ(IntField(r, kWaiting), 1);  // task states are counts, not differences
    EXPECT_EQ(IntField(r, kReady), 1);
    EXPECT_EQ(IntField(r, kExecuting), 1);
    EXPECT_NEAR(r[kHitRatio][1].asDouble(), HitRatio(1200, 48000), 1e-3);
    EXPECT_NEAR(static_cast<double>(IntField(r, kCollectTime)), static_cast<double>(now), 600);
  }
  ExpectOrderedAfter(first, 0);

  ASSERT_EQ(StandinSql(SetStatSql({{"logon current", 9},
                                   {"session commit", 5500},
                                   {"data page read", 1300},
                                   {"data page gets", 50000},
                                   {"lock acquired count", 9000},
                                   {"write redo log bytes", 1099511627776LL + 8589934592LL}})),
            0);
  // The second pass that ends after the change is committed began after it.
  const int passes = PassCount();
  ASSERT_TRUE(WaitPasses(passes + 2));
  const std::vector<Json::Value> second = FetchStats();
  ExpectOrderedAfter(second, LastTime(first));  // the first fetch emptied the history
  int changedRecords = 0;
  bool after = false;
  for (const Json::Value& r : second) {
    ExpectStatLayout(r);
    if (IntField(r, kSessionCommit) != 0) {
      ++changedRecords;
      after = true;
      EXPECT_EQ(IntField(r, kSessionCommit), 100);
      EXPECT_EQ(IntField(r, kDataPageRead), 100);
      EXPECT_EQ(IntField(r, kDataPageGets), 2000);
      EXPECT_EQ(IntField(r, kLockAcquired), -100);       // a counter that went back
      EXPECT_EQ(IntField(r, kRedoBytes), 8589934592LL);  // beyond 32 bits
    }
    // The logon count is the value read, before and after the change.
    EXPECT_EQ(IntField(r, kLogonCurrent), after ? 9 : 3);
    // The hit ratio is that of the cumulative values read.
    EXPECT_NEAR(r[kHitRatio][1].asDouble(), after ? HitRatio(1300, 50000) : HitRatio(1200, 48000),
                1e-3);
  }
  EXPECT_EQ(changedRecords, 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, StatDifferences, ::testing::Values(kDbMode, kCommandMode),
                         ModeName);

// 26 passes after a fetch: the next fetch returns the last 23 records, oldest first; the one
// after it only what came since.
TEST_F(StatHistory, KeepsTheLast23RecordsAndAFetchEmptiesThem) {
  StartManager({});
  StartAgent(kDbMode);
  ASSERT_TRUE(WaitPasses(2)) << rig_.Log("agent_monitor.log");
  FetchStats();
  const int passes = PassCount();
  // At most one of these passes pushed its record before that fetch: 25 or more pushes since.
  ASSERT_TRUE(WaitPasses(passes + 26, 300000));
  const std::vector<Json::Value> full = FetchStats();
  ASSERT_EQ(full.size(), 23u);
  for (const Json::Value& r : full) ExpectStatLayout(r);
  ExpectOrderedAfter(full, 0);
  const std::vector<Json::Value> next = FetchStats();
  EXPECT_LT(next.size(), full.size()) << "the fetch before did not empty the history";
  ExpectOrderedAfter(next, LastTime(full));
}

// An old manager (version 6.1) gets the end frame only, as nothing enters the history; with
// act 2 the end frame only too, but the history stays for a later manager with act 1.
TEST_F(StatHistory, OldManagerAndActTwoGetTheEndFrameOnly) {
  // The agent logs a new manager version after it has taken the login's act and version.
  const auto versionTaken = [this](const std::string& change) {
    return WaitUntil(
        [&] {
          if (managerEvents_) managerEvents_->Pump();
          return rig_.Log("agent_sess.log").find("CHG:MGRVER:" + change) != std::string::npos;
        },
        120000);
  };
  StartManager({"--mgr-version", "6.1"});
  StartAgent(kCommandMode);
  ASSERT_TRUE(versionTaken("0.0000->6.1000")) << rig_.Log("agent_sess.log");
  // Passes 2 and 3 ran with collection on and the old manager.
  ASSERT_TRUE(WaitPasses(3)) << rig_.Log("agent_monitor.log");
  EXPECT_EQ(FetchStats().size(), 0u);

  // A manager of version 6.2 with act 2 on the same port.
  const int port = managerPort_;
  StopManager();
  StartManager({"--act", "2"}, port);
  ASSERT_TRUE(versionTaken("6.1000->6.2000")) << rig_.Log("agent_sess.log");
  // The passes that end from now on push into the history, all but perhaps the first one.
  ASSERT_TRUE(WaitPasses(PassCount() + 5));
  const time_t fetchedAt = time(nullptr);
  EXPECT_EQ(FetchStats().size(), 0u);

  // Act 1 again (and another version, so that the agent logs when it has taken the login).
  StopManager();
  StartManager({"--mgr-version", "6.3"}, port);
  ASSERT_TRUE(versionTaken("6.2000->6.3000")) << rig_.Log("agent_sess.log");
  const std::vector<Json::Value> kept = FetchStats();
  ASSERT_FALSE(kept.empty());
  ExpectOrderedAfter(kept, 0);
  // The second of those five passes took its time before the third began, and that one two
  // seconds or more before the fetch with act 2: its record is still there.
  EXPECT_LE(IntField(kept.front(), kCollectTime), static_cast<long long>(fetchedAt) - 2);
}

}  // namespace
}  // namespace collecttest
