// The system statistics monitor against the stand-in database: raw first record, differences
// in the second, the history of at most 23 records emptied by a fetch, the conditions that keep
// records out of it, and the records as the manager peer decodes them.
#include "altistat.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "abmgr.h"
#include "collect/collect_fixture.h"
#include "monitor/alerts/alerttest.h"
#include "oscpu.h"
#include "testutil/burner.h"

namespace {

// Wire order: 33 counters, CPU, memory, six task states, hit ratio, collection time.
const std::string kStatDecode =
    Repeat("int64", 33) + "float,float," + Repeat("int32", 6) + "float,int32,rest";
constexpr int kCpuField = 33;
constexpr int kStateField = 35;
constexpr int kHitField = 41;
constexpr int kTimeField = 42;

class AltiStatTest : public CollectTest {
 protected:
  void SetUp() override {
    CollectTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(OpenDb(db_));
  }
  void TearDown() override {
    if (db_.IsOpen()) db_.Close();
    CollectTest::TearDown();
  }
  void Pass(int time) {
    app_->m_nCollectTime = time;
    auto lock = stat_.LockForPass();
    stat_.Collect(&db_);
    stat_.Analyze();
    stat_.CheckAlert(0);
  }
  // Runs fetches requests of 17001 through the monitor's Send.
  void Fetch(int fetches) {
    std::string script = "[";
    for (int i = 0; i < fetches; ++i) {
      script += std::string(i > 0 ? "," : "") + R"({"request":10005,"sub":17001,"decode":")" +
                kStatDecode + "\"}";
    }
    Serve(script + "]", [this](InetSocket& sock, int code) {
      if (code != 10005) return false;
      stat_.Send(&sock);
      return true;
    });
  }
  static long long Int(const Json::Value& record, int field) { return record[field][1].asInt64(); }

  CABMgr db_;
  CAltiStat stat_;
};

TEST_F(AltiStatTest, SecondRecordHoldsDifferencesAndLogonCurrentStaysRaw) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  stat_.Init();
  Pass(1700000001);
  ASSERT_EQ(StandinSql("UPDATE v$sysstat SET value = 9 WHERE name = 'logon current';"
                       "UPDATE v$sysstat SET value = 5500 WHERE name = 'session commit';"
                       "UPDATE v$sysstat SET value = 1300 WHERE name = 'data page read';"
                       "UPDATE v$sysstat SET value = 50000 WHERE name = 'data page gets';"
                       "UPDATE v$sysstat SET value = 9000 WHERE name = 'lock acquired count'"),
            0);
  Pass(1700000031);
  EXPECT_EQ(StatHistory().Count(), 2);
  Fetch(1);
  EXPECT_EQ(ReplyCodes(), (std::vector<std::vector<int>>{{1, 1, 5}}));
  const std::vector<Json::Value> records = Records();
  ASSERT_EQ(records.size(), 2u);
  for (const Json::Value& record : records) {
    ASSERT_EQ(record.size(), 44u);  // 43 fields and the empty rest
    for (int i = 0; i < 33; ++i) EXPECT_EQ(record[i][0].asString(), "int64") << i;
    EXPECT_EQ(record[kCpuField][0].asString(), "float");
    EXPECT_EQ(record[kHitField][0].asString(), "float");
    EXPECT_EQ(record[kTimeField][0].asString(), "int32");
  }
  const Json::Value& first = records[0];
  EXPECT_EQ(Int(first, 0), 3);
  EXPECT_EQ(Int(first, 1), 1250);
  EXPECT_EQ(Int(first, 10), 5400);           // session commit, cumulative
  EXPECT_EQ(Int(first, 16), 1099511627776);  // write redo log bytes beyond 32 bits
  EXPECT_EQ(Int(first, 21), 10);             // the names with a trailing blank match
  EXPECT_EQ(Int(first, 22), 20);
  EXPECT_EQ(first[kHitField][1].asDouble(), 0.0);
  // WAITING, READY, EXECUTING, QUEUE WAIT, QUEUE READY, UNKNOWN
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Int(first, kStateField + i), i < 3 ? 1 : 0) << i;
  EXPECT_EQ(Int(first, kTimeField), 1700000001);

  const Json::Value& second = records[1];
  EXPECT_EQ(Int(second, 0), 9);      // logon current: the value read
  EXPECT_EQ(Int(second, 1), 0);      // logon cumulative unchanged
  EXPECT_EQ(Int(second, 10), 100);   // session commit difference
  EXPECT_EQ(Int(second, 2), 100);    // data page read difference
  EXPECT_EQ(Int(second, 4), 2000);   // data page gets difference
  EXPECT_EQ(Int(second, 31), -100);  // a counter that went backwards
  const float ratio = (1.0f - 1300.0f / 50000.0f) * 100.0f;
  EXPECT_NEAR(second[kHitField][1].asDouble(), ratio, 1e-3);
  EXPECT_EQ(Int(second, kTimeField), 1700000031);
  EXPECT_EQ(StatHistory().Count(), 0);
  EXPECT_EQ(app_->GetAgentInfo().GetDbUptime(), 864000);
}

TEST_F(AltiStatTest, HistoryKeepsTheLast23AndAFetchEmptiesIt) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  stat_.Init();
  for (int i = 1; i <= 25; ++i) Pass(i);
  EXPECT_EQ(StatHistory().Count(), 23);
  Fetch(2);
  const std::vector<std::vector<int>> replies = ReplyCodes();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].size(), 24u);
  EXPECT_EQ(replies[1], std::vector<int>{5});
  const std::vector<Json::Value> records = Records();
  ASSERT_EQ(records.size(), 23u);
  for (int i = 0; i < 23; ++i) EXPECT_EQ(Int(records[i], kTimeField), i + 3);  // oldest first
}

struct HistoryCase {
  float version;
  int act;
  int enable;
  int held;  // records in the history after two passes and one fetch
};

class AltiStatHistoryCase : public AltiStatTest,
                            public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(AltiStatHistoryCase, RequestGetsTheEndFrameOnly) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  const HistoryCase& c = GetParam();
  app_->GetAgentInfo().SetManagerVersion(c.version);
  app_->m_nAct = c.act;
  app_->m_bCollectEnable = static_cast<uint8_t>(c.enable);
  stat_.Init();
  Pass(1);
  Pass(2);
  Fetch(1);
  EXPECT_EQ(ReplyCodes(), (std::vector<std::vector<int>>{{5}}));
  EXPECT_EQ(StatHistory().Count(), c.held);
}

std::string HistoryCaseName(const ::testing::TestParamInfo<HistoryCase>& info) {
  static const char* const kNames[] = {"OldManager", "ActTwo", "SwitchOff"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Cases, AltiStatHistoryCase,
                         ::testing::Values(HistoryCase{6.1f, 1, 1, 0},  // old manager
                                           HistoryCase{6.2f, 2, 1, 2},  // act 2 keeps history
                                           HistoryCase{6.2f, 1, 0, 0}   // switch still off
                                           ),
                         HistoryCaseName);

}  // namespace

namespace {

class AltiStatStateTest : public AltiStatTest, public ::testing::WithParamInterface<int> {};

// "QUEUE READY" has 11 characters: the state is read into 16 bytes so that it matches.
TEST_P(AltiStatStateTest, QueueReadyIsCounted) {
  app_->m_nCollectType = GetParam();
  ASSERT_EQ(StandinSql("UPDATE v$session SET task_state = 'QUEUE READY' WHERE id = 3"), 0);
  stat_.Init();
  Pass(9);
  const sAltiStat& record = stat_.Snapshot();
  EXPECT_EQ(record.taskState[1], 0u);  // READY
  EXPECT_EQ(record.taskState[4], 1u);  // QUEUE READY
  EXPECT_EQ(record.taskState[0] + record.taskState[2], 2u);
}

INSTANTIATE_TEST_SUITE_P(Modes, AltiStatStateTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Db" : "Command"; });

}  // namespace

namespace {

// User plus system ticks of pid from /proc.
long long ProcTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = atoll(field.c_str());
    if (i == 15) stime = atoll(field.c_str());
  }
  return utime + stime;
}

TEST_F(AltiStatTest, CpuOfADatabaseProcessIsARateOverTheCycle) {
  const testutil::Burner burner("altibase-burn");
  const pid_t pid = burner.pid();
  ASSERT_GT(pid, 0);
  if (geteuid() == 0) {
    ASSERT_TRUE(burner.raised()) << "the child runs at the test's priority";
  }
  int cpus = 0;
  {
    OsCpuMap map;
    cpus = std::max(1, OsCpuGet(&map, 0, 0, 0));
  }
  float cpu = 0, mem = 0;
  stat_.GetDbmsCpuMem(&cpu, &mem);  // first sample of the child: the base
  const long long ticks0 = ProcTicks(pid);
  const double t0 = testutil::UptimeSeconds();
  usleep(1500 * 1000);
  stat_.GetDbmsCpuMem(&cpu, &mem);
  const long long ticks1 = ProcTicks(pid);
  const double t1 = testutil::UptimeSeconds();
  // The child's CPU percent from /proc over about the same interval.
  const double reference = (ticks1 - ticks0) / (t1 - t0);  // ticks are 1/100 s
  // A child the test could not raise gets only a share of a CPU on a busy machine: it must have
  // run, and the margin scales with what it got, so that a figure of the wrong size fails at any
  // load.
  EXPECT_GT(reference, 2.0) << "the child did not run";
  EXPECT_GT(cpu, 0.0f);
  EXPECT_NEAR(cpu * cpus, reference, std::max(5.0, reference * 0.35));
  EXPECT_GT(mem, 0.0f);
  // Clear empties the process table: the next sample of a process is a first sample again.
  stat_.Clear();
}

}  // namespace

namespace {

// The session-count definitions of one pass: num1 0 is evaluated against the sum of the
// task-state counts, num1 1 against the active sessions, and under the most-severe-only switch
// only the most severe fired definition is raised.
class AltiStatSessionAlert : public AltiStatTest {
 protected:
  void SetUp() override {
    AltiStatTest::SetUp();
    if (IsSkipped()) return;
    alerts_.Init(&sink_, &env_);
    alerts_.GetMsgTab()->LoadSet(false);
    env_.SetLocal(3, 12, 0);
    app_->m_nCollectType = 0;
    stat_.Init();
    Pass(9);
    const sAltiStat& record = stat_.Snapshot();
    for (uint32_t count : record.taskState) total_ += count;
    active_ = record.activeSessions;
    // The stand-in's sessions are not all active, so the two values tell the forms apart.
    ASSERT_NE(total_, active_);
  }
  void TearDown() override {
    app_->m_nTopAlert = 0;
    AltiStatTest::TearDown();
  }
  // Stores the definitions and runs the monitor's evaluation over copies of them.
  void Evaluate(std::initializer_list<const sAlert*> defs) {
    alerttest::Store(alerts_, defs);
    std::vector<sAlert> copies;
    alerts_.GetAlertItems(CAltiStat::kSessionAlertItem, copies);
    stat_.CheckEachAlert(alerts_, copies);
  }
  static std::string Value(uint32_t v) { return std::to_string(v) + ".00"; }

  alerttest::FakeEnv env_;
  alerttest::RecordingSink sink_;
  CAlertMgr alerts_;
  uint32_t total_ = 0;
  uint32_t active_ = 0;
};

TEST_F(AltiStatSessionAlert, EachFormReadsItsOwnCount) {
  auto all = alerttest::MakeAlert(1, kAlertSessions, 0.0f, 0, 2);
  auto active = alerttest::MakeAlert(2, kAlertSessions, 0.0f, 0, 3);
  active->num1 = 1.0f;
  Evaluate({all.get(), active.get()});
  ASSERT_EQ(sink_.Count(), 2u);
  EXPECT_EQ(sink_.At(0).MYID, 1);
  EXPECT_EQ(sink_.At(0).value, Value(total_));
  EXPECT_EQ(sink_.At(1).MYID, 2);
  EXPECT_EQ(sink_.At(1).value, Value(active_));
}

TEST_F(AltiStatSessionAlert, ThresholdAboveTheCountRaisesNothing) {
  auto all = alerttest::MakeAlert(1, kAlertSessions, static_cast<float>(total_ + 1), 0, 2);
  Evaluate({all.get()});
  EXPECT_EQ(sink_.Count(), 0u);
}

TEST_F(AltiStatSessionAlert, MostSevereOnlyRaisesOneDefinition) {
  app_->m_nTopAlert = 1;
  env_.top = 1;
  auto low = alerttest::MakeAlert(1, kAlertSessions, 0.0f, 0, 2);
  auto high = alerttest::MakeAlert(2, kAlertSessions, 0.0f, 0, 4);
  Evaluate({low.get(), high.get()});
  ASSERT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(sink_.At(0).MYID, 2);
  EXPECT_EQ(sink_.At(0).alert, 4u);
}

}  // namespace
