// A monitor host for the tests of the monitor layer, in place of the application: its own
// settings record, work directory, switches and limits (as the application holds them before it
// loads its settings: database mode, no session or lock rows, the first configuration still
// awaited), the alert manager a test gives it (none by default), a self-diagnosis manager and a
// stop flag. Busy marks are dropped.
#ifndef VELMAR_TESTS_MONITOR_TEST_HOST_H_
#define VELMAR_TESTS_MONITOR_TEST_HOST_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "agentinfo.h"
#include "monhost.h"
#include "selfdiagmgr.h"

class TestMonitorHost : public CMonitorHost {
 public:
  explicit TestMonitorHost(std::string workDir = "") : m_strWorkDir(std::move(workDir)) {}

  AgentInfo& GetAgentInfo() override { return m_agentInfo; }
  CAlertMgr* GetAlertMgr() const override { return m_pAlertMgr; }
  CSelfDiagMgr& GetSelfDiagMgr() override { return m_selfDiagMgr; }
  int32_t CollectType() const override { return m_nCollectType.load(); }
  int32_t MaxSess() const override { return m_nMaxSess.load(); }
  int32_t MaxLock() const override { return m_nMaxLock.load(); }
  int32_t GetFirstConf() const override { return m_nFirstConf.load(); }
  const char* GetWorkDir() const override { return m_strWorkDir.c_str(); }
  bool IsRunning() const override { return m_bRunning.load(); }
  void MarkThreadBusy(int32_t) override {}

  std::atomic<int32_t> m_nCollectType{0};
  std::atomic<int32_t> m_nMaxSess{0};
  std::atomic<int32_t> m_nMaxLock{0};
  std::atomic<int32_t> m_nFirstConf{1};
  std::atomic<bool> m_bRunning{true};
  CAlertMgr* m_pAlertMgr = nullptr;

 private:
  std::string m_strWorkDir;
  AgentInfo m_agentInfo;
  CSelfDiagMgr m_selfDiagMgr;
};

#endif  // VELMAR_TESTS_MONITOR_TEST_HOST_H_
