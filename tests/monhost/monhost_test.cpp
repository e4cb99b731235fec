// The monitor layer on a host of the test's own, in a program without the application: the
// statistics monitor collects in command mode from a fake isql tool, evaluates a session-count
// definition of the host's alert manager and sends its record to the manager peer.
#include "monhost.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "agentinfo.h"
#include "alertmgr.h"
#include "altistat.h"
#include "inetsock.h"
#include "monitor/alerts/alerttest.h"
#include "monitor/fake_isql.h"
#include "selfdiagmgr.h"
#include "testutil/loopback.h"
#include "testutil/peerproc.h"

namespace {

// Only what the monitors read: command mode, the work directory, and the test's alert manager.
class TestHost : public CMonitorHost {
 public:
  explicit TestHost(std::string workDir) : workDir_(std::move(workDir)) {}

  AgentInfo& GetAgentInfo() override { return info_; }
  CAlertMgr* GetAlertMgr() const override { return alerts_; }
  CSelfDiagMgr& GetSelfDiagMgr() override { return selfDiag_; }
  int32_t CollectType() const override { return 1; }
  int32_t MaxSess() const override { return 10; }
  int32_t MaxLock() const override { return 10; }
  int32_t GetFirstConf() const override { return 0; }
  const char* GetWorkDir() const override { return workDir_.c_str(); }
  bool IsRunning() const override { return true; }
  void MarkThreadBusy(int32_t) override {}

  void SetAlertMgr(CAlertMgr* alerts) { alerts_ = alerts; }

 private:
  std::string workDir_;
  AgentInfo info_;
  CAlertMgr* alerts_ = nullptr;
  CSelfDiagMgr selfDiag_;
};

using testutil::Repeat;

class MonitorOnOwnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ready());
    ASSERT_TRUE(dir_.WriteSql("velmar_sysstat.sql", "logon current|^4|^$\n"));
    ASSERT_TRUE(
        dir_.WriteSql("velmar_sesscnt.sql", "WAITING|^2|^$\nEXECUTING|^3|^$\nUNKNOWN|^1|^$\n"));
    ASSERT_TRUE(dir_.WriteSql("velmar_sesscnt_active.sql", "3|^$\n"));
    ASSERT_TRUE(dir_.WriteSql("velmar_uptime.sql", "777|^$\n"));
    host_.GetAgentInfo().SetManagerVersion(6.2f);
    host_.m_bCollectEnable = 1;
    host_.m_nCollectTime = 1700000000;
    alerts_.Init(&sink_, &env_);
    alerts_.GetMsgTab()->LoadSet(false);
    env_.SetLocal(3, 12, 0);
    host_.SetAlertMgr(&alerts_);
    SetMonitorHost(&host_);
    StatHistory().Reset();
  }
  void TearDown() override {
    StatHistory().Reset();
    SetMonitorHost(nullptr);
  }

  FakeIsqlDir dir_;
  TestHost host_{dir_.path()};
  alerttest::FakeEnv env_;
  alerttest::RecordingSink sink_;
  CAlertMgr alerts_;
  CAltiStat stat_;
};

TEST_F(MonitorOnOwnHost, CollectsEvaluatesAndSendsThroughTheHost) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  // Six sessions in the task states: the definition at five fires, the one at seven does not.
  auto fires = alerttest::MakeAlert(1, kAlertSessions, 5.0f, 0, 2);
  auto quiet = alerttest::MakeAlert(2, kAlertSessions, 7.0f, 0, 3);
  alerttest::Store(alerts_, {fires.get(), quiet.get()});

  stat_.Init();
  {
    auto lock = stat_.LockForPass();
    stat_.Collect(nullptr);
    stat_.Analyze();
    stat_.CheckAlert(0);
  }
  EXPECT_EQ(host_.GetAgentInfo().GetDbUptime(), 777);
  ASSERT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(sink_.At(0).MYID, 1);
  EXPECT_EQ(sink_.At(0).value, std::string("6.00"));

  const std::string decode =
      Repeat("int64", 33) + "float,float," + Repeat("int32", 6) + "float,int32,rest";
  ASSERT_TRUE(dir_.WriteFile("script.json",
                             R"([{"request":10005,"sub":17001,"decode":")" + decode + R"("}])"));
  int port = 0;
  testutil::Fd listener = testutil::Listen(AF_INET, 1, &port);
  ASSERT_GE(listener.get(), 0);
  testutil::PeerProcess peer;
  ASSERT_TRUE(peer.Start({"client", "--plain", "--host", "127.0.0.1", "--port",
                          std::to_string(port), "--script", dir_ / "script.json"}));
  const int accepted = testutil::AcceptPeer(listener.get());
  ASSERT_GE(accepted, 0) << "the peer did not connect";
  InetSocket agent(accepted);
  agent.SetTimeout(20);
  int code = 0;
  ASSERT_GT(agent.RecvHeader(&code), 0);
  ASSERT_EQ(code, 10005);
  EXPECT_EQ(stat_.Send(&agent), 1);
  EXPECT_EQ(peer.Finish(), 0);

  std::vector<Json::Value> records;
  for (const Json::Value& frame : peer.Events("frame")) {
    if (frame["code"].asInt() == 1) records.push_back(frame["fields"]);
  }
  ASSERT_EQ(records.size(), 1u);
  const Json::Value& fields = records[0];
  EXPECT_EQ(fields[0][1].asInt64(), 4);          // logon current, raw on a first pass
  EXPECT_EQ(fields[35][1].asInt(), 2);           // WAITING
  EXPECT_EQ(fields[37][1].asInt(), 3);           // EXECUTING
  EXPECT_EQ(fields[40][1].asInt(), 1);           // UNKNOWN
  EXPECT_EQ(fields[42][1].asInt(), 1700000000);  // the host's collection time
  EXPECT_EQ(StatHistory().Count(), 0);
}

}  // namespace
