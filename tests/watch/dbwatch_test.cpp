// The database watch against the stand-in database, reached through a forwarder that the test
// cuts and restores (so that no other test loses its database): through ODBC in DB mode, through
// the isql stand-in and the check file in command mode. The alert manager and the self-diagnosis
// items are the real ones with recording sinks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "cmdmodesql.h"
#include "functime.h"
#include "monitor/alerts/alerttest.h"
#include "monitor/cwd_scratch.h"
#include "oslib/logcapture.h"
#include "standin/standin.h"
#include "subsvcmgr.h"
#include "testutil/forwarder.h"
#include "velstrncpy.h"
#include "watch/watchtest.h"

namespace {

using alerttest::MakeAlert;

// Keeps every self-diagnosis record posted to it, in order; Take hands over the records since the
// last Take and leaves the list empty, so each test step sees only its own posts. The mutex guards
// the list between AddSelfDiag and Take.
class SelfDiagRecorder : public SelfDiagSink {
 public:
  int AddSelfDiag(const sSelfDiag& r) override {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(r);
    return 0;
  }
  std::vector<sSelfDiag> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // std::exchange returns the gathered records and puts an empty list in their place in one step
    // under the lock.
    return std::exchange(posted_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<sSelfDiag> posted_;
};

// Each value is both the parameter of DbWatch and the collect type that Prepare gives the host.
constexpr int kDbMode = 0;
constexpr int kCommandMode = 1;

class DbWatchBase : public ::testing::Test {
 protected:
  void Prepare(int mode) {
    if (!LoadStandinEnv()) GTEST_SKIP() << "the stand-in database is not running";
    ASSERT_TRUE(dir_.entered());
    InitFuncTime();
    road_ = std::make_unique<testutil::Forwarder>(atoi(getenv("VELMAR_STANDIN_PGPORT")));
    ASSERT_TRUE(road_->ok());
    const std::string port = std::to_string(road_->port());
    if (mode == kDbMode) {
      // The stand-in's data source, reached through the forwarder.
      const std::string ini = std::regex_replace(
          Slurp(getenv("ODBCINI")), std::regex("\nPort=[0-9]+\n"), "\nPort=" + port + "\n");
      ASSERT_NE(ini.find("Port=" + port), std::string::npos) << ini;
      ASSERT_TRUE(dir_.WriteFile("odbc.ini", ini));
      // The environment is switched to the copy only after the copy is written.
      setenv("ODBCINI", (dir_ / "odbc.ini").c_str(), 1);
    } else {
      ASSERT_TRUE(StandinIsqlFirstOnPath());
      setenv("VELMAR_STANDIN_PGPORT", port.c_str(), 1);
      ASSERT_EQ(mkdir((dir_ / kCmdModeSqlDir).c_str(), 0755), 0);
      ASSERT_GT(WriteCommandSqlFiles(dir_.path().c_str()), 0);
    }
    env_.version = 7.0f;
    alerts_.Init(&sink_, &env_);
    host_.alerts = &alerts_;
    host_.journal = &journal_;
    host_.collectType = mode;
    host_.workDir = dir_.path() + "/";
    velstrncpy(host_.info.m_szDbHost, getenv("VELMAR_STANDIN_DSN"), AgentInfo::kTextSize);
    velstrncpy(host_.info.m_szDbUser, getenv("VELMAR_STANDIN_USER"), AgentInfo::kTextSize);
    velstrncpy(host_.info.m_szDbPass, getenv("VELMAR_STANDIN_PASSWORD"), AgentInfo::kTextSize);
    velstrncpy(host_.info.m_szDbTns, "tns", AgentInfo::kTextSize);
    host_.info.SetDbId(77);
    host_.selfDiag.Init(&selfSink_, alerts_.GetMsgTab());
    SetMonitorHost(&host_);
    clock_.Drive(watch_.Clock());
    prepared_ = true;
  }
  void TearDown() override {
    if (!prepared_) return;
    SetMonitorHost(nullptr);
    FreeFuncTime();
  }

  // A null path, such as an unset variable, opens "", which fails, so the result is an empty
  // string.
  static std::string Slurp(const char* path) {
    std::ifstream in(path != nullptr ? path : "");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // taken_ is the cursor into the sink's events; each call returns only the events after it and
  // moves it forward.
  std::vector<std::string> TakeEvents() { return watchtest::TakeEvents(sink_, taken_); }

  // The self-diagnosis item of the database check: alarm above 0, severity 2.
  void StoreSelfDiagItem() {
    sSelfDiag item{};
    item.mytype = kSelfDiagDatabase;
    item.alertitem = kSelfDiagItemDb;
    item.severe = 2;
    item.thresh = 0.0;
    std::map<int32_t, sSelfDiag> items;
    // The map is keyed by mytype, so the item set holds exactly one item, the database one.
    items[item.mytype] = item;
    host_.selfDiag.ReplaceItems(std::move(items));
  }
  // Looks up the database item by its type and returns its status. The status stays 0 while
  // nothing has been posted for it.
  int32_t SelfDiagStatus() {
    sSelfDiag r{};
    r.mytype = kSelfDiagDatabase;
    host_.selfDiag.GetSelfDiagItem(r);
    return r.status;
  }

  CwdScratch dir_;
  LogCapture log_;
  std::unique_ptr<testutil::Forwarder> road_;
  alerttest::FakeEnv env_;
  alerttest::RecordingSink sink_;
  SelfDiagRecorder selfSink_;
  CAlertMgr alerts_;
  watchtest::Journal journal_;
  watchtest::TestHost host_;
  watchtest::FakeClock clock_;
  CSubSvcMgr watch_;
  size_t taken_ = 0;
  bool prepared_ = false;
};

// Each TEST_P of this class runs once per mode: DB mode and command mode.
class DbWatch : public DbWatchBase, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { Prepare(GetParam()); }
};

TEST_P(DbWatch, CutRaisesRestoreRecovers) {
  alerts_.ReplaceAlertItems({*MakeAlert(31, kAlertDbDown, 1.0f, 0)});
  host_.m_nSelf = 1;  // a definition exists: the self-diagnosis item is not fed
  StoreSelfDiagItem();

  // CheckByType gives 0 while the database answers and 1 when it does not. GetDbCon follows it
  // with 1 for connected and 0 for down.
  EXPECT_EQ(watch_.CheckByType(kAlertDbDown), 0);
  EXPECT_EQ(watch_.GetDbCon(), 1);
  EXPECT_TRUE(TakeEvents().empty());

  road_->Cut();
  EXPECT_EQ(watch_.CheckByType(kAlertDbDown), 1);
  EXPECT_EQ(watch_.GetDbCon(), 0);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"31 alert"}));
  // A second check that finds the database still down posts nothing: events come only on a change
  // of state.
  watch_.CheckByType(kAlertDbDown);
  EXPECT_TRUE(TakeEvents().empty());

  ASSERT_TRUE(road_->Restore());
  EXPECT_EQ(watch_.CheckByType(kAlertDbDown), 0);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"31 recover"}));
  EXPECT_TRUE(selfSink_.Take().empty());
}

TEST_P(DbWatch, SelfDiagnosisWithoutDefinition) {
  StoreSelfDiagItem();
  host_.m_nSelf = 1;
  // With no alert definition and the switch on, the self-diagnosis item is fed instead. A cut
  // gives nin 1, which is above the threshold 0, so the status becomes 2, the item's severity.
  EXPECT_EQ(watch_.CheckByType(kAlertDbDown), 0);
  EXPECT_TRUE(selfSink_.Take().empty());

  road_->Cut();
  EXPECT_EQ(watch_.CheckByType(kAlertDbDown), 1);
  std::vector<sSelfDiag> posted = selfSink_.Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].mytype, kSelfDiagDatabase);
  EXPECT_EQ(posted[0].nin, 1);
  EXPECT_EQ(posted[0].status, 2);
  EXPECT_STREQ(posted[0].szStr2, "tns");
  watch_.CheckByType(kAlertDbDown);
  EXPECT_TRUE(selfSink_.Take().empty());

  ASSERT_TRUE(road_->Restore());
  watch_.CheckByType(kAlertDbDown);
  posted = selfSink_.Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].nin, 0);
  EXPECT_EQ(posted[0].status, 0);
  EXPECT_TRUE(TakeEvents().empty());
}

// With the manager's self-diagnosis switch off and no definition, the database is not tested.
TEST_P(DbWatch, NoTestWithoutDefinitionAndSwitch) {
  StoreSelfDiagItem();
  host_.m_nSelf = 0;
  road_->Cut();
  watch_.CheckByType(kAlertDbDown);
  // With neither a definition nor the switch, no test runs, so the item's status stays 0.
  EXPECT_EQ(SelfDiagStatus(), 0);
  EXPECT_EQ(log_.File(kWatchMgrLog).find("IsDBMSDown"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, DbWatch, ::testing::Values(kDbMode, kCommandMode),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == kDbMode ? "DbMode" : "CommandMode";
                         });

// Command mode reads the number before the first "|^" of the check file's output.
class DbWatchCheckFile : public DbWatchBase {
 protected:
  void SetUp() override { Prepare(kCommandMode); }
};

TEST_F(DbWatchCheckFile, TheNumberTheFilePrints) {
  const std::string file = std::string(kCmdModeSqlDir) + kDbCheckFile;
  struct Case {
    const char* sql;  // nullptr: no file
    int down;
  } cases[] = {
      {"SELECT '1' || '|' || '^$';\nexit; ", 0},
      {"SELECT '0' || '|' || '^$';\nexit; ", 1},
      {"SELECT 'up' AS state;\nexit; ", 1},  // no number
      {"", 1},                               // an empty file does not run
      {nullptr, 1},
  };
  for (const Case& c : cases) {
    // The file is removed before every case, so a case that writes no file cannot see the previous
    // case's file.
    std::remove((dir_ / file).c_str());
    if (c.sql != nullptr) {
      ASSERT_TRUE(dir_.WriteFile(file, c.sql));
    }
    // "1|^$" gives 1, so the result is 0 (up); "0|^$" gives 0, so the result is 1 (down). Text
    // without a number, an empty file and a missing file are all reported as down.
    EXPECT_EQ(watch_.CheckDbConnect(), c.down) << (c.sql ? c.sql : "(no file)");
  }
  EXPECT_NE(log_.File(kWatchMgrLog).find("|E| DB CHK file not exist path["), std::string::npos);
}

}  // namespace
