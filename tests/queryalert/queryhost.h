// The user-query tests' monitor host and fixture: a scratch work directory (cmdmode_sql/ and
// logs/), the host's alert manager with an event sink that keeps what it gets, the collector's
// database object with its monitors (the query monitor at key 8), and the query thread object
// with a settable clock, driven one pass at a time.
#ifndef VELMAR_TESTS_QUERYALERT_QUERYHOST_H_
#define VELMAR_TESTS_QUERYALERT_QUERYHOST_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agentinfo.h"
#include "alertmgr.h"
#include "altiquery.h"
#include "cmdmodesql.h"
#include "monhost.h"
#include "monitor/alerts/alerttest.h"
#include "monmgr.h"
#include "queryalertmgr.h"
#include "runtime/scratch_dir.h"
#include "selfdiagmgr.h"
#include "velstrncpy.h"
#include "vlog.h"

class QueryHost : public CMonitorHost {
 public:
  explicit QueryHost(std::string workDir) : workDir_(std::move(workDir)) {}

  AgentInfo& GetAgentInfo() override { return info_; }
  CAlertMgr* GetAlertMgr() const override { return alerts_; }
  CSelfDiagMgr& GetSelfDiagMgr() override { return selfDiag_; }
  int32_t CollectType() const override { return collectType.load(); }
  int32_t MaxSess() const override { return 10; }
  int32_t MaxLock() const override { return 10; }
  int32_t GetFirstConf() const override { return 0; }
  const char* GetWorkDir() const override { return workDir_.c_str(); }
  bool IsRunning() const override { return running.load(); }
  void MarkThreadBusy(int32_t id) override {
    if (id == CQueryAlertMgr::kThreadId) ++busyMarks;
  }

  void SetAlertMgr(CAlertMgr* alerts) { alerts_ = alerts; }

  std::atomic<int32_t> collectType{0};
  std::atomic<bool> running{true};
  std::atomic<int> busyMarks{0};

 private:
  std::string workDir_;
  AgentInfo info_;
  CAlertMgr* alerts_ = nullptr;
  CSelfDiagMgr selfDiag_;
};

// A connection that notes when it is asked to open and connects as the base does, or fails
// when told to.
class CountingConnection : public CQueryConnection {
 public:
  explicit CountingConnection(const std::function<int64_t()>& clock, bool fail = false)
      : clock_(clock), fail_(fail) {}
  std::vector<int64_t> opens;

 protected:
  int Open(CABMgr& db) override {
    opens.push_back(clock_());
    return fail_ ? 0 : CQueryConnection::Open(db);
  }

 private:
  std::function<int64_t()> clock_;
  bool fail_;
};

class QueryFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1700000000;

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(dir_.WriteFile(std::string(kCmdModeSqlDir) + ".keep", ""));
    ASSERT_TRUE(dir_.WriteFile("logs/.keep", ""));
    CreateLogger("velmar-test", "svc.log");
    GetLogger()->SetLogDir((dir_.path() + "/logs/").c_str());
    host_.GetAgentInfo().SetManagerVersion(6.22f);
    alerts_.Init(&sink_, &env_);
    alerts_.GetMsgTab()->LoadSet(false);
    host_.SetAlertMgr(&alerts_);
    SetMonitorHost(&host_);
    monMgr_.CreateDBM();
    mgr_.Init(&monMgr_, 600);
    mgr_.Clock().SetNow([this] { return now_.load(); });
  }
  void TearDown() override {
    monMgr_.RemoveAll();
    SetMonitorHost(nullptr);
    DestroyLogger();
  }

  CAltiQuery& Monitor() {
    return *dynamic_cast<CAltiQuery*>(monMgr_.GetDBM(0)->GetMonitor(CAltiDBM::kQueryMonitorKey));
  }
  // One second of the thread: the clock moves on, then one pass.
  void Pass(CQueryConnection& db) {
    ++now_;
    mgr_.RunPass(db);
  }
  std::string Log(const std::string& name) const {
    std::ifstream in(dir_ / ("logs/" + name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A user-query definition with its SQL, applying at every moment.
  static std::unique_ptr<sAlert> Query(int64_t myid, uint32_t item, const std::string& sql,
                                       uint32_t cycle = 0) {
    auto a = alerttest::MakeAlert(myid, item, 0.0f, 0, 3);
    velstrncpy(a->str1, sql.c_str(), sizeof(a->str1));
    a->cycle = cycle;
    return a;
  }
  std::unique_ptr<sAlert> Stored(uint32_t item, int64_t myid) {
    return alerttest::Stored(alerts_, item, myid);
  }

  ScratchDir dir_;
  QueryHost host_{dir_.path() + "/"};
  alerttest::FakeEnv env_;
  alerttest::RecordingSink sink_;
  CAlertMgr alerts_;
  CMonMgr monMgr_;
  CQueryAlertMgr mgr_;
  std::atomic<int64_t> now_{kStart};
};

#endif  // VELMAR_TESTS_QUERYALERT_QUERYHOST_H_
