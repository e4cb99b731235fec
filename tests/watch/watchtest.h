// Shared pieces of the watch-thread tests: a monitor host of the test's own (settings, alert and
// self-diagnosis managers, stop flag, busy marks), a clock whose seconds pass at once, a
// journal of what the watch did in order, and the events an alert sink recorded.
#ifndef VELMAR_TESTS_WATCH_WATCHTEST_H_
#define VELMAR_TESTS_WATCH_WATCHTEST_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentinfo.h"
#include "alertmgr.h"
#include "monhost.h"
#include "monitor/alerts/alerttest.h"
#include "selfdiagmgr.h"
#include "watchclock.h"

namespace watchtest {

// What happened, in order: "mark" for a busy mark and the entries the test adds.
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  size_t Count(const std::string& entry) const {
    size_t n = 0;
    for (const std::string& e : Entries()) n += e == entry ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class TestHost : public CMonitorHost {
 public:
  AgentInfo& GetAgentInfo() override { return info; }
  CAlertMgr* GetAlertMgr() const override { return alerts; }
  CSelfDiagMgr& GetSelfDiagMgr() override { return selfDiag; }
  int32_t CollectType() const override { return collectType; }
  int32_t MaxSess() const override { return 10; }
  int32_t MaxLock() const override { return 10; }
  int32_t GetFirstConf() const override { return 0; }
  const char* GetWorkDir() const override { return workDir.c_str(); }
  bool IsRunning() const override { return running.load(); }
  void MarkThreadBusy(int32_t id) override {
    markedId = id;
    journal->Add("mark");
  }

  AgentInfo info;
  CAlertMgr* alerts = nullptr;
  CSelfDiagMgr selfDiag;
  int32_t collectType = 0;
  std::string workDir;
  std::atomic<bool> running{true};
  std::atomic<int32_t> markedId{-1};
  Journal* journal = nullptr;
};

// "<myid> alert" or "<myid> recover" for every event of sink from taken on; taken moves to the
// end.
inline std::vector<std::string> TakeEvents(const alerttest::RecordingSink& sink, size_t& taken) {
  std::vector<std::string> out;
  for (size_t i = taken; i < sink.Count(); ++i) {
    const sEvent e = sink.At(i);
    out.push_back(std::to_string(e.MYID) + (e.nRecover != 0 ? " recover" : " alert"));
  }
  taken = sink.Count();
  return out;
}

// Seconds pass at once: SleepSecond moves the clock on by one and calls onSleep with the new
// time. Drive makes a thread's clock this one; the fake must outlive the thread.
class FakeClock {
 public:
  int64_t Now() const { return now.load(); }
  void SleepSecond() const {
    const int64_t t = ++now;
    ++sleeps;
    if (onSleep) onSleep(t);
    std::this_thread::yield();
  }
  void Drive(CWatchClock& clock) const {
    clock.SetNow([this] { return Now(); });
    clock.SetSleep([this] { SleepSecond(); });
  }

  mutable std::atomic<int64_t> now{1700000000};
  mutable std::atomic<int> sleeps{0};
  std::function<void(int64_t)> onSleep;
};

}  // namespace watchtest

#endif  // VELMAR_TESTS_WATCH_WATCHTEST_H_
