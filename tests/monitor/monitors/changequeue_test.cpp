// A manager that never fetches: the collector thread runs 1000 passes of the parameter and
// replication monitors with an injected clock, and the queued rows stay bounded. The rows come
// from memory instead of isql (a thousand isql runs would take minutes under the sanitizers);
// comparison, queue and state files are the monitors' own. Also: requests on another thread
// while the passes run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "altiparam.h"
#include "altirep.h"
#include "monitor/cmdmode_app.h"
#include "monmgr.h"
#include "testutil/loopback.h"

namespace {

constexpr int kPasses = 1000;
constexpr int kReplications = 12;
constexpr int kProperties = 5;

// The monitors with their command-mode rows from memory.
class MemoryParam : public CAltiParam {
 protected:
  void CollectFromCommand() override {
    m_collected.RemoveAll();
    for (int i = 0; i < kProperties; ++i) {
      sAltiParam row{};
      row.index = i + 1;
      snprintf(row.name, sizeof(row.name), "P_%d", i);
      for (char* text : {row.min, row.max, row.value1, row.value2, row.value3}) strcpy(text, "-");
      m_collected.AddTail(row);
    }
    CompareAndQueue();
  }
};

class MemoryRep : public CAltiRep {
 public:
  std::atomic<int> firstStatus{1};

 protected:
  void CollectFromCommand() override {
    m_collected.RemoveAll();
    for (int i = 0; i < kReplications; ++i) {
      sAltiRep row{};
      snprintf(row.name, sizeof(row.name), "REP_%d", i);
      StateToText(row.status, sizeof(row.status), i == 0 ? firstStatus.load() : 1);
      strcpy(row.senderIp, "10.0.0.1");
      strcpy(row.peerIp, "10.0.0.2");
      row.gap = i;
      m_collected.AddTail(row);
    }
    CompareAndQueue();
  }
};

// The database object with only the two monitors that report changes.
class ChangeOnlyDBM : public CAltiDBM {
 public:
  using CAltiDBM::CAltiDBM;
  int CreateMonitors() override {
    AddMonitor(7, param = new MemoryParam());
    return AddMonitor(9, rep = new MemoryRep());
  }
  MemoryParam* param = nullptr;
  MemoryRep* rep = nullptr;
};

int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The application in command mode and a collector with the two change monitors on a clock of
// the test's.
class ChangeQueueBound : public CmdModeAppTest {
 protected:
  void SetUp() override {
    CmdModeAppTest::SetUp();
    if (HasFatalFailure()) return;
    app_->m_nAct = 1;
    mgr_ = std::make_unique<CMonMgr>();
    dbm_ = new ChangeOnlyDBM(mgr_.get());
    mgr_->AddDBM(0, dbm_);
    mgr_->Clock().SetNow([this] { return now_.load(); });
    mgr_->SetFirstConfSource([] { return 0; });
  }
  void TearDown() override {
    mgr_.reset();  // the collector goes before the application
    CmdModeAppTest::TearDown();
  }

  // Every wake-up of the collector is a cycle later; step runs after the clock moved on.
  void OnEverySleep(std::function<void()> step) {
    mgr_->Clock().SetSleep([this, step] {
      now_ += 1000;
      step();
    });
  }

  std::unique_ptr<CMonMgr> mgr_;
  ChangeOnlyDBM* dbm_ = nullptr;  // owned by mgr_
  std::atomic<uint32_t> now_{1000000};
};

TEST_F(ChangeQueueBound, ThousandPassesWithoutAFetchKeepTheQueuesBounded) {
  OnEverySleep([this] {
    // The first pass recorded the statuses; one replication stops before the second.
    if (mgr_->GetPassCount() == 1) dbm_->rep->firstStatus = 0;
    if (mgr_->GetPassCount() >= kPasses) mgr_->Stop();
  });
  ASSERT_EQ(mgr_->Start(), 1);
  mgr_->Join();
  ASSERT_EQ(mgr_->GetPassCount(), kPasses);

  CAltiParam* param = dbm_->param;
  CAltiRep* rep = dbm_->rep;
  // The property list waits since the first pass; each pass replaced it with its own.
  EXPECT_EQ(param->Changed(), 1);
  EXPECT_EQ(param->QueuedCount(), kProperties);
  // Passes 2 to 1000 each added a copy; the queue stops at its cap.
  EXPECT_EQ(rep->Changed(), 1);
  EXPECT_EQ(rep->QueuedCount(), CAltiRep::kMaxQueued);
  // 12 rows a pass: from the 834th copy on, every pass dropped rows and logged it once.
  const int dropping = (kPasses - 1) - CAltiRep::kMaxQueued / kReplications;
  EXPECT_EQ(CountOf(dir_.Log("altirep.log"), "|W| REP QUEUE:FULL:"), dropping);
}

// Records (code 1) that one request of monitor brings, read on a thread of its own so that a
// long answer never waits for the socket buffer.
int FetchCount(CMonitor& monitor) {
  auto [a, b] = testutil::TcpPair();
  InetSocket agent(a.release());
  InetSocket manager(b.release());
  manager.SetTimeout(20);
  int records = 0;
  std::thread reader([&] {
    int code = 0;
    while (manager.RecvHeader(&code) > 0 && code == kReplyRecord) ++records;
  });
  monitor.Send(&agent);
  reader.join();
  return records;
}

// Requests while the collector runs: every row that a pass queued arrives exactly once.
TEST_F(ChangeQueueBound, RequestsDuringPassesGetEveryQueuedRowOnce) {
  constexpr int kBusyPasses = 200;
  OnEverySleep([this] {
    // Every pass after the first sees the first replication's status flip.
    dbm_->rep->firstStatus = (mgr_->GetPassCount() + 1) % 2;
    if (mgr_->GetPassCount() >= kBusyPasses) mgr_->Stop();
  });
  ASSERT_EQ(mgr_->Start(), 1);
  int received = 0;
  while (mgr_->GetPassCount() < kBusyPasses) received += FetchCount(*dbm_->rep);
  mgr_->Join();
  received += FetchCount(*dbm_->rep);
  EXPECT_EQ(received, (kBusyPasses - 1) * kReplications);
  EXPECT_EQ(dbm_->rep->QueuedCount(), 0);
}

}  // namespace
