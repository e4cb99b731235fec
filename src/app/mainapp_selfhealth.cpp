// mainapp_selfhealth.cpp
//
// The application's part in the self-health checks: the thread-hang check over its registry, and
// the places of the self-abnormal thread (CAbnormalTh) and of the self-watch thread in the
// worker's start, join and free order.
#include <time.h>

#include "abnormalth.h"
#include "dberror.h"
#include "hangcheck.h"
#include "mainapp.h"
#include "selfwatch.h"

namespace {

// The collector's timing of its pass and monitors goes to the self-abnormal thread while it
// exists.
class AbnormalCollectWatch : public CCollectWatch {
 public:
  void CollectBegin(int32_t item) override {
    if (CAbnormalTh* abnormal = GetAbnormalTh()) abnormal->CollectBegin(item);
  }
  void CollectEnd(int32_t item, int32_t limit) override {
    if (CAbnormalTh* abnormal = GetAbnormalTh()) abnormal->CollectEnd(item, limit);
  }
};

AbnormalCollectWatch g_collectWatch;

}  // namespace

void CMainApp::CheckThreadHang() { CheckThreadHang(static_cast<int64_t>(time(nullptr))); }

void CMainApp::CheckThreadHang(int64_t now) {
  bool restart = false;
  m_threads.WithEntries([&](std::map<int32_t, sThreadInfo>& entries) {
    restart = CheckHangEntries(entries, now, m_nThreadHangTime, *this);
  });
  if (restart) WriteWatchdogFile("RESTART");
}

void CMainApp::CreateSelfHealth() {
  SetDbErrorSink(CAbnormalTh::CreateInstance());
  m_monMgr.SetCollectWatch(&g_collectWatch);
}

void CMainApp::StartSelfHealth() {
  if (CAbnormalTh* abnormal = GetAbnormalTh()) abnormal->Start();
  m_selfWatchStart.app = this;
  SelfWatchLimits& limits = m_selfWatchStart.limits;
  limits.cpu = m_fCpuLimit;
  limits.memory = m_nMemLimit > 0 ? static_cast<int64_t>(m_nMemLimit) * 1048576 : 0;
  limits.fd = m_nFdLimit;
  limits.cpuTime = m_nCpuTimeLimit;
  m_watchThread.StartWith(WatchdogThread, &m_selfWatchStart);
}

void CMainApp::FreeSelfHealth() {
  m_monMgr.SetCollectWatch(nullptr);
  SetDbErrorSink(nullptr);
  CAbnormalTh::DeleteInstance();
}
