// The collection scheduler against the stand-in database with an injected clock: the
// first-configuration gate, the cycle, the collection switch after the first pass, the
// configuration records from the manager peer and the routing of data requests.
#include "monmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "altisess.h"
#include "collect/collect_fixture.h"
#include "vini.h"

namespace {

class MonMgrTest : public CollectTest {
 protected:
  void SetUp() override {
    CollectTest::SetUp();
    if (IsSkipped()) return;
    app_->m_bCollectEnable = 0;  // as at start
    app_->GetAgentInfo().SetCycle(5);
    mgr_ = std::make_unique<CMonMgr>();
    mgr_->CreateDBM();
    mgr_->Clock().SetNow([this] { return now_.load(); });
    mgr_->SetFirstConfSource([] { return 0; });  // the configuration session has ended
  }
  void TearDown() override {
    mgr_.reset();
    CollectTest::TearDown();
  }

  // Runs the collector thread; each one-second sleep advances the clock by a second and calls
  // step with the number of sleeps so far; the thread stops after sleeps sleeps.
  void RunThread(int sleeps, const std::function<void(int)>& step) {
    mgr_->Clock().SetSleep([this, sleeps, step] {
      ++sleeps_;
      step(sleeps_);
      now_ += 1;
      if (sleeps_ >= sleeps) mgr_->Stop();
    });
    ASSERT_EQ(mgr_->Start(), 1);
    mgr_->Join();
  }

  std::unique_ptr<CMonMgr> mgr_;
  std::atomic<uint32_t> now_{1000000};
  std::atomic<int> firstConf_{1};
  int sleeps_ = 0;
};

TEST_F(MonMgrTest, ByDefaultWaitsForTheMonitorSessionStarter) {
  CMonMgr fresh;
  fresh.Clock().SetSleep([&fresh] { fresh.Stop(); });
  ASSERT_EQ(fresh.Start(), 1);
  fresh.Join();
  EXPECT_EQ(app_->GetWebMgr().GetFirstConf(), 1);
  EXPECT_EQ(fresh.GetPassCount(), 0);
}

TEST_F(MonMgrTest, NoPassBeforeTheFirstConfigurationThenOnePerCycle) {
  const std::string record = dir_ / "isql.jsonl";
  setenv("VELMAR_ISQL_RECORD", record.c_str(), 1);
  app_->m_nCollectType = 1;  // command mode: every query is an isql run that the stand-in records
  mgr_->SetFirstConfSource([this] { return firstConf_.load(); });
  std::vector<int> passes;
  RunThread(17, [&](int sleep) {
    if (sleep <= 5) {
      EXPECT_EQ(mgr_->GetPassCount(), 0);
      EXPECT_TRUE(ReadText(record).empty()) << "isql ran before the first configuration";
    }
    if (sleep == 5) firstConf_ = 0;  // the configuration session has ended
    if (sleep == 6) {
      EXPECT_EQ(StatHistory().Count(), 0);  // first pass: switch still off
    }
    passes.push_back(mgr_->GetPassCount());
  });
  unsetenv("VELMAR_ISQL_RECORD");
  // Sleeps 1-5 wait at the gate; the first pass runs at once, then every 5 clock seconds.
  EXPECT_EQ(passes[5], 1);
  EXPECT_EQ(passes[9], 1);
  EXPECT_EQ(passes[10], 2);
  EXPECT_EQ(passes[15], 3);
  EXPECT_EQ(app_->m_bCollectEnable.load(), 1);
  EXPECT_EQ(StatHistory().Count(), 2);  // the passes after the first one
  EXPECT_FALSE(ReadText(record).empty());
  EXPECT_NE(Log("agent_monitor.log").find("COLLCT:0 START\n"), std::string::npos);
  EXPECT_EQ(mgr_->GetCycle(), 5);
}

TEST_F(MonMgrTest, ActZeroOnlyClearsAndACycleOfZeroKeepsTheOldOne) {
  app_->m_nAct = 0;
  app_->GetAgentInfo().SetCycle(0);
  RunThread(3, [](int) {});
  EXPECT_EQ(mgr_->GetPassCount(), 1);
  EXPECT_EQ(mgr_->GetCycle(), CMonMgr::kInitialCycle);
  EXPECT_EQ(app_->m_bCollectEnable.load(), 0);
  EXPECT_EQ(Log("agent_monitor.log").find("COLLCT:"), std::string::npos);
  EXPECT_EQ(app_->GetAgentInfo().GetDbVersion(), "7.1.0.1");  // the version is still read
}

struct ConfigCase {
  int id;
  const char* name;
  const char* value;
  int changed;
  const char* key;  // the setting written, nullptr when none
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
  *os << c.id << " " << c.name << "=" << c.value;
}

class SetConfigTest : public MonMgrTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(SetConfigTest, KnownIdsChangeTheirSettingOnce) {
  const ConfigCase& c = GetParam();
  AgentInfo& info = app_->GetAgentInfo();
  info.SetManagerIp(0, "10.0.0.1");
  info.SetManagerPort(0, 7000);
  uint8_t key[CVini::kKeyBytes] = {1};
  uint8_t iv[CVini::kIvBytes] = {2};
  CVini store(dir_ / "agent.eini", dir_ / "agent.ini", key, iv);
  SetProfileStore(&store);
  sMonConfig record{};
  record.id = c.id;
  velstrncpy(record.name, c.name, sizeof(record.name));
  velstrncpy(record.value, c.value, sizeof(record.value));
  EXPECT_EQ(mgr_->SetConfig(record), c.changed);
  EXPECT_EQ(mgr_->SetConfig(record), 0);  // the same record again changes nothing
  SetProfileStore(nullptr);
  EXPECT_NE(Log("agent_monitor.log")
                .find(std::string("NAME:") + c.name + " VALUE:" + c.value +
                      ", nUpdate:" + std::to_string(c.changed) + "\n"),
            std::string::npos);
  // Only the setting of the record's id is written, whatever name the manager sent.
  std::string text;
  if (c.key != nullptr) {
    EXPECT_TRUE(store.GetString(c.key, text)) << c.key;
    EXPECT_EQ(text, c.value);
  }
  if (c.key == nullptr || strcmp(c.key, c.name) != 0) {
    EXPECT_FALSE(store.GetString(c.name, text)) << c.name << " was written";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SetConfigTest,
                         ::testing::Values(ConfigCase{1, "MANAGERIP1", "10.0.0.9", 1, "MANAGERIP1"},
                                           ConfigCase{1, "MANAGERIP1", "10.0.0.1", 0,
                                                      nullptr},  // already stored
                                           ConfigCase{2, "MANAGERPORT1", "7001", 1, "MANAGERPORT1"},
                                           ConfigCase{3, "MANAGERIP2", "10.0.0.2", 1, "MANAGERIP2"},
                                           ConfigCase{4, "MANAGERPORT2", "7002", 1, "MANAGERPORT2"},
                                           ConfigCase{5, "MANAGERTYPE", "3", 1, "MANAGERTYPE"},
                                           ConfigCase{6, "CYCLE", "10", 0, nullptr},  // unknown id
                                           // name differs: the id decides
                                           ConfigCase{2, "LOG_DIR", "7005", 1, "MANAGERPORT1"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(MonMgrTest, ConfigurationFromThePeerThenTheSessionGoesOn) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  app_->m_nCollectType = 0;
  mgr_->Clock().SetSleep([this] { mgr_->Stop(); });
  mgr_->GetDBM(0)->Monitor();
  const std::string script = R"([
    {"request": 10002, "then": [
      {"code": 1, "fields": [["int32", 1], ["string", "MANAGERIP1"], ["string", "192.0.2.7"]]},
      {"code": 1, "fields": [["int32", 4], ["string", "DBPASS"], ["string", "9100"]]},
      {"code": 5}]},
    {"request": 10005, "sub": 17010},
    {"request": 10005, "sub": 17002},
    {"request": 10005, "sub": 17003},
    {"request": 10007, "sub": 1}])";
  uint8_t key[CVini::kKeyBytes];
  uint8_t iv[CVini::kIvBytes];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 5 + 3);
  for (size_t i = 0; i < sizeof iv; ++i) iv[i] = static_cast<uint8_t>(i * 11 + 1);
  CVini store(dir_ / "agent.eini", dir_ / "agent.ini", key, iv);
  SetProfileStore(&store);
  std::vector<int> configEnds;
  Serve(script, [&](InetSocket& sock, int code) {
    if (code == 10002) {
      configEnds.push_back(mgr_->RecvConfig(&sock));
    } else {
      mgr_->SendMonitorData(&sock, code);
    }
    return true;
  });
  SetProfileStore(nullptr);
  EXPECT_EQ(configEnds, std::vector<int>{5});
  // The settings file, deciphered: the keys of the ids, never the names the manager sent.
  CVini reloaded(dir_ / "agent.eini", dir_ / "agent.ini", key, iv);
  ASSERT_TRUE(reloaded.Load());
  std::string text;
  EXPECT_TRUE(reloaded.GetString("MANAGERIP1", text));
  EXPECT_EQ(text, "192.0.2.7");
  EXPECT_TRUE(reloaded.GetString("MANAGERPORT2", text));
  EXPECT_EQ(text, "9100");
  EXPECT_FALSE(reloaded.GetString("DBPASS", text));
  EXPECT_EQ(mgr_->GetConfigCount(), 2);
  const AgentInfo& info = app_->GetAgentInfo();
  EXPECT_EQ(info.GetManagerIp(0), "192.0.2.7");
  EXPECT_EQ(info.GetManagerPort(1), 9100);
  const std::vector<std::vector<int>> replies = ReplyCodes();
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[1], std::vector<int>{16});            // unknown sub-code
  EXPECT_EQ(replies[2], (std::vector<int>{1, 1, 1, 5}));  // the three memory modules
  EXPECT_EQ(replies[3], (std::vector<int>{1, 1, 1, 1, 5}));
  EXPECT_EQ(replies[4], std::vector<int>{5});  // the user-query monitor: no response time yet
  EXPECT_NE(Log("agent_monitor.log").find("config name DBPASS differs from MANAGERPORT2"),
            std::string::npos);
  EXPECT_EQ(Log("agent_monitor.log").find("SAVE FAIL"), std::string::npos);
}

// A changed configuration that cannot be saved stays in force and leaves an error line.
TEST_F(MonMgrTest, ConfigurationThatCannotBeSavedLogsAnError) {
  if (!testutil::PeerAvailable()) GTEST_SKIP() << "no Python with cryptography for the peer";
  const std::string script = R"([
    {"request": 10002, "then": [
      {"code": 1, "fields": [["int32", 2], ["string", "MANAGERPORT1"], ["string", "7101"]]},
      {"code": 5}]}])";
  const uint8_t key[CVini::kKeyBytes] = {7};
  const uint8_t iv[CVini::kIvBytes] = {9};
  const std::string settings = dir_ / "gone/agent.eini";  // its directory does not exist
  CVini store(settings, dir_ / "gone/agent.ini", key, iv);
  SetProfileStore(&store);
  Serve(script, [&](InetSocket& sock, int code) {
    if (code == 10002) mgr_->RecvConfig(&sock);
    return code == 10002;
  });
  SetProfileStore(nullptr);
  EXPECT_EQ(app_->GetAgentInfo().GetManagerPort(0), 7101);
  const std::string line = "|E| SetConfig MONITOR SET CONFIG SAVE FAIL FILE:" + settings + "\n";
  EXPECT_NE(Log("agent_monitor.log").find(line), std::string::npos);
  EXPECT_NE(Log("velmar-test_error.log").find(line), std::string::npos);
  EXPECT_NE(Log("svc.log").find("Failed to write '" + settings + "'\n"), std::string::npos);
}

}  // namespace
