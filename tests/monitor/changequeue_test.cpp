// A manager that never fetches: the collector thread runs 1000 passes of the parameter and
// replication monitors (command mode, a fake isql that prints the SQL file) with an injected
// clock, and the queued rows stay bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "altiparam.h"
#include "altirep.h"
#include "mainapp.h"
#include "monitor/fake_isql.h"
#include "monmgr.h"

namespace {

constexpr int kPasses = 1000;
constexpr int kReplications = 25;
constexpr int kProperties = 30;

// The database object with only the two monitors that report changes.
class ChangeOnlyDBM : public CAltiDBM {
 public:
  using CAltiDBM::CAltiDBM;
  int CreateMonitors() override {
    AddMonitor(7, new CAltiParam());
    return AddMonitor(9, new CAltiRep());
  }
};

std::string RepOutput(int firstStatus) {
  std::string text;
  for (int i = 0; i < kReplications; ++i) {
    text += "REP_" + std::to_string(i) + "|^" + std::to_string(i == 0 ? firstStatus : 1) +
            "|^10.0.0.1|^35001|^10.0.0.2|^35000|^" + std::to_string(i) + "|^$\n";
  }
  return text;
}

int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

TEST(ChangeQueueBound, ThousandPassesWithoutAFetchKeepTheQueuesBounded) {
  FakeIsqlDir dir;
  ASSERT_TRUE(dir.ready());
  g_pszArgv0 = "velmar-test";
  CMainApp* app = CMainApp::GetInstance();
  app->SetServiceInfo("test", dir.path().c_str());
  app->m_nCollectType = 1;
  app->m_nAct = 1;
  std::string properties;
  for (int i = 0; i < kProperties; ++i) {
    properties += "P_" + std::to_string(i) + "|^1|^9|^5|^-|^-|^$\n";
  }
  ASSERT_TRUE(dir.WriteSql("velmar_param.sql", properties));
  ASSERT_TRUE(dir.WriteSql("velmar_rep.sql", RepOutput(1)));

  {
    CMonMgr mgr;
    auto* dbm = new ChangeOnlyDBM(&mgr);
    mgr.AddDBM(0, dbm);
    std::atomic<uint32_t> now{1000000};
    mgr.SetClock([&now] { return now.load(); });
    mgr.SetFirstConfSource([] { return 0; });
    mgr.SetSleeper([&] {
      now += 1000;  // every wake-up is a cycle later
      // The first pass recorded the statuses; one replication stops before the second.
      if (mgr.GetPassCount() == 1) dir.WriteSql("velmar_rep.sql", RepOutput(0));
      if (mgr.GetPassCount() >= kPasses) mgr.Stop();
    });
    ASSERT_EQ(mgr.Start(), 1);
    mgr.Join();
    ASSERT_EQ(mgr.GetPassCount(), kPasses);

    auto* param = static_cast<CAltiParam*>(dbm->GetMonitor(7));
    auto* rep = static_cast<CAltiRep*>(dbm->GetMonitor(9));
    // The property list waits since the first pass; each pass replaced it with its own.
    EXPECT_EQ(param->Changed(), 1);
    EXPECT_EQ(param->QueuedCount(), kProperties);
    // Passes 2 to 1000 each added a copy; the queue stops at its cap.
    EXPECT_EQ(rep->Changed(), 1);
    EXPECT_EQ(rep->QueuedCount(), CAltiRep::kMaxQueued);
    // 25 rows a pass: from the 401st copy on, every pass dropped rows, once logged each.
    const int dropping = (kPasses - 1) - CAltiRep::kMaxQueued / kReplications;
    EXPECT_EQ(CountOf(dir.Log("altirep.log"), "|W| REP QUEUE:FULL:25 ROWS DROPPED\n"), dropping);
  }
  CMainApp::DestroyInstance();
}

}  // namespace
