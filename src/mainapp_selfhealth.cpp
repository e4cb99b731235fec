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

void CMainApp::CheckThreadHang() { CheckThreadHang(static_cast<int64_t>(time(nullptr))); }

void CMainApp::CheckThreadHang(int64_t now) {
  bool restart = false;
  m_threads.WithEntries([&](std::map<int32_t, sThreadInfo>& entries) {
    restart = CheckHangEntries(entries, now, m_nThreadHangTime, *this);
  });
  if (restart) WriteWatchdogFile("RESTART");
}

void CMainApp::CreateSelfHealth() { SetDbErrorSink(CAbnormalTh::CreateInstance()); }

void CMainApp::StartSelfHealth() {
  if (CAbnormalTh* abnormal = GetAbnormalTh()) abnormal->Start();
  m_watchThread.StartWith(WatchdogThread, nullptr);
}

void CMainApp::JoinSelfHealth() {
  m_watchThread.Join();
  if (CAbnormalTh* abnormal = GetAbnormalTh()) abnormal->Join();
}

void CMainApp::FreeSelfHealth() {
  SetDbErrorSink(nullptr);
  CAbnormalTh::DeleteInstance();
}
