// A link environment for tests: its own AgentInfo and deployment texts, a host-identity
// detection that finds a fixed identity, recorded login values, an alert manager to hand out,
// DBID writes, busy marks and session counts, a stop flag, and a clock that Sleep advances
// (each second of it taking sleepMs real milliseconds).
#ifndef VELMAR_TESTS_SRC_FAKE_LINKENV_H_
#define VELMAR_TESTS_SRC_FAKE_LINKENV_H_

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "linkenv.h"

class FakeLinkEnv : public CLinkEnv {
 public:
  AgentInfo& Agent() override { return agent; }
  void DetectHostIdentity() override {
    agent.SetOsText("Linux 6.1.0 x86_64");
    agent.SetHostName("detected");
    agent.SetIp("10.9.8.7");
    agent.SetMac("00:aa:bb:cc:dd:ee");
  }
  std::string IfName() override { return ifName; }
  const std::string& LinkHello() override { return hello; }
  const std::string& LinkVersion() override { return version; }
  const std::string& ManagerId() override { return managerId; }
  const std::string& ManagerPassword() override { return managerPassword; }

  void SetGap(int32_t v) override { gap = v; }
  void SetAct(int32_t v) override { act = v; }
  void SetLang(int32_t v) override { lang = v; }
  void SetSelf(int32_t v) override { self = v; }
  void SetTopAlert(int32_t v) override { top = v; }
  int32_t Gap() override { return gap; }
  int32_t SelfDiagOn() override { return self; }
  CAlertMgr* GetAlertMgr() override { return alerts; }

  bool PersistDbId(int64_t id) override {
    std::lock_guard<std::mutex> lock(mutex);
    persisted.push_back(id);
    return persistResult;
  }
  std::string ReadDbIdSetting() override { return dbIdSetting; }

  bool IsRunning() override { return running; }
  time_t Now() override { return fakeClock ? clock.load() : time(nullptr); }
  void Sleep(int seconds) override {
    ++sleeps;
    if (stopOnSleep) running = false;
    clock += seconds;
    if (sleepMs > 0) usleep(static_cast<useconds_t>(sleepMs * 1000 * seconds));
  }

  void MarkThreadBusy(int32_t id) override {
    std::lock_guard<std::mutex> lock(mutex);
    marks.emplace_back(id, Now());
  }
  bool SessionBegin() override {
    if (!admitSessions) return false;
    ++liveSessions;
    ++sessionsBegun;
    return true;
  }
  void SessionEnd() override { --liveSessions; }

  std::vector<int64_t> Persisted() {
    std::lock_guard<std::mutex> lock(mutex);
    return persisted;
  }
  std::vector<std::pair<int32_t, time_t>> Marks() {
    std::lock_guard<std::mutex> lock(mutex);
    return marks;
  }

  AgentInfo agent;
  std::string ifName = "lo";
  std::string hello;
  std::string version;
  std::string managerId;
  std::string managerPassword;
  std::string dbIdSetting;
  CAlertMgr* alerts = nullptr;
  // What PersistDbId reports: false stands for a settings file that could not be saved.
  bool persistResult = true;

  std::atomic<int32_t> gap{0};
  std::atomic<int32_t> act{1};
  std::atomic<int32_t> lang{0};
  std::atomic<int32_t> self{0};
  std::atomic<int32_t> top{0};

  std::atomic<bool> running{true};
  // A stop arrives during the first pause.
  std::atomic<bool> stopOnSleep{false};
  bool fakeClock = false;
  std::atomic<time_t> clock{1000000};
  std::atomic<int> sleepMs{0};
  std::atomic<int> sleeps{0};
  std::atomic<bool> admitSessions{true};
  std::atomic<int> liveSessions{0};
  std::atomic<int> sessionsBegun{0};

 private:
  std::mutex mutex;
  std::vector<int64_t> persisted;
  std::vector<std::pair<int32_t, time_t>> marks;
};

#endif  // VELMAR_TESTS_SRC_FAKE_LINKENV_H_
