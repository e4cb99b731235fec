// mainapp_stop.cpp
//
// The end of the worker within its stop bound: the worker threads are joined, and the live
// sessions waited for, until one deadline counted from the stop step's start. A thread that
// is still inside the database driver then (a database that stopped answering, so that neither
// the cancel nor the login time-out reaches it), or a session that still runs, is not waited
// for: the worker says which ones in the service log and ends the process without freeing what
// they use. Everything that must survive a stop is on disk already: the settings and the state
// files are written by rename when they change.
#include <unistd.h>

#include <string>

#include "abnormalth.h"
#include "dbstop.h"
#include "mainapp.h"
#include "vlog.h"

std::vector<const char*> CMainApp::JoinThreadsUntil(Deadline deadline) {
  // Join order: m_webMgr, m_monMgr, m_sessMgr, m_udpMgr, m_eventMgr, m_subSvcMgr,
  // m_queryAlertMgr, m_watchFilelogth, m_watchThread, the CAbnormalTh instance.
  const struct {
    CThread* thread;
    const char* name;
  } threads[] = {
      {&m_webMgr, "webth"},
      {&m_monMgr, "monmgr"},
      {&m_sessMgr, "sessmgr"},
      {&m_udpMgr, "udpmgr"},
      {&m_eventMgr, "eventth"},
      {&m_subSvcMgr, "watchmgr"},
      {&m_queryAlertMgr, "querymonmgr"},
      {&m_watchFilelogth, "watchfilelogth"},
      {&m_watchThread, "selfwatch"},
      {GetAbnormalTh(), "abnormalth"},
  };
  std::vector<const char*> left;
  for (const auto& entry : threads) {
    if (entry.thread != nullptr && !entry.thread->JoinUntil(deadline)) left.push_back(entry.name);
  }
  ClearRunFlags();
  return left;
}

bool CMainApp::WaitSessionsIdle(Deadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  const auto rest = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
  return m_liveSessions.CloseAndWait(std::chrono::duration_cast<std::chrono::milliseconds>(rest));
}

void CMainApp::EndLeavingThreads(const std::vector<const char*>& threads) {
  std::string names;
  for (const char* name : threads) names += std::string(names.empty() ? "" : ",") + name;
  SvcLog(
      "Agent: stop bound of %d seconds reached, threads still running [%s], sessions still "
      "open %d: the process ends without waiting for them\n",
      kStopSeconds, names.c_str(), GetSessionCount());
  // Without the watchdog the worker itself hands over to a staged upgrade.
  if (m_nUseWatchdog == 0) ExecUpgrade();
  _exit(0);
}
