// queryalertmgr.cpp
#include "queryalertmgr.h"

#include <algorithm>
#include <memory>
#include <new>

#include "agentinfo.h"
#include "alertmgr.h"
#include "debugtrace.h"
#include "monhost.h"
#include "monlog.h"
#include "monmgr.h"
#include "vlog.h"

namespace {

// Only switch values 1 and 2 let a pass run. With any other value, RunPass returns before touching
// the connection.
bool Collecting(const CMonitorHost& host) {
  const int32_t act = host.m_nAct.load();
  return act == 1 || act == 2;
}

}  // namespace

int CQueryAlertMgr::Init(CMonMgr* monMgr, int32_t hangTimeSeconds) {
  m_pMonMgr = monMgr;
  m_limit = TimeLimitFor(hangTimeSeconds);
  return 0;
}

std::chrono::milliseconds CQueryAlertMgr::TimeLimitFor(int32_t hangTimeSeconds) {
  // A hang time of 120 gives 60 s. A hang time of 1 gives 0, which is raised to 1. A hang time of
  // 900 gives 450, which is cut to kMaxRunSeconds (300). Negative hang times also end at 1.
  const int32_t seconds = std::clamp(hangTimeSeconds / 2, 1, kMaxRunSeconds);
  return std::chrono::seconds(seconds);
}

CAltiQuery* CQueryAlertMgr::QueryMonitor() const {
  // Looked up on each call rather than stored. A missing manager, database object or monitor gives
  // nullptr.
  CAltiDBM* dbm = m_pMonMgr != nullptr ? m_pMonMgr->GetDBM(0) : nullptr;
  if (dbm == nullptr) return nullptr;
  return dynamic_cast<CAltiQuery*>(dbm->GetMonitor(CAltiDBM::kQueryMonitorKey));
}

bool CQueryAlertMgr::Running() const {
  CMonitorHost* host = MonitorHost();
  return host != nullptr && host->IsRunning() && IsRunning();
}

void CQueryAlertMgr::RunAlertProcedure(CQueryConnection& db, std::vector<sAlert>& copies) {
  CMonitorHost* host = MonitorHost();
  CAlertMgr* alerts = host->GetAlertMgr();
  const bool trace = host->GetAgentInfo().m_bTrace != 0;
  DebugTrace("start alert procedure start\n");
  DebugTrace("start alert procedure count(%d).\n", static_cast<int>(copies.size()));
  // One time value serves the whole pass, so every due copy gets the same lastcheck.
  const int64_t now = m_clock.Now();
  if (trace) MonLog(kAlertCheckLog, VLOG_TRACE, "ALERT", "QueryAlertCheck Alert Start \n");
  CAltiQuery* monitor = QueryMonitor();
  if (monitor != nullptr) {
    // Handed over before each pass, so Init's limit and a test's clock reach the monitor before it
    // runs anything.
    monitor->SetClock(m_clock);
    monitor->SetTimeLimit(m_limit);
  }
  for (sAlert& copy : copies) {
    // A copy is due once cycle seconds have passed. With cycle 60 and lastcheck 1000, now 1059
    // skips the copy and 1060 runs it.
    if (now - copy.lastcheck < static_cast<int64_t>(copy.cycle)) continue;
    copy.lastcheck = now;
    if (copy.checktime == 0) copy.checktime = now;
    // lastcheck has already advanced, so without a monitor or alert manager a definition waits a
    // full cycle rather than retrying every second.
    if (monitor == nullptr || alerts == nullptr) continue;
    // A query may take up to the time limit, which is at most half the hang time.
    host->MarkThreadBusy(kThreadId);
    monitor->Process(&copy, db);
    // The copy is written back after Process, carrying its new lastcheck and checktime.
    alerts->UpdateAlertItem(copy);
  }
  if (trace) MonLog(kAlertCheckLog, VLOG_TRACE, "ALERT", "QueryAlertCheck END Start \n");
  DebugTrace("end alert procedure.\n");
}

void CQueryAlertMgr::RunPass(CQueryConnection& db) {
  CMonitorHost* host = MonitorHost();
  CAlertMgr* alerts = host->GetAlertMgr();
  if (alerts == nullptr || !Collecting(*host)) return;
  std::vector<sAlert> copies;
  alerts->GetAlertItems(static_cast<int>(kAlertQueryValue), copies);
  // Item-6 copies come first in copies, followed by item-7 copies.
  alerts->GetAlertItems(static_cast<int>(kAlertQueryTime), copies);
  if (!copies.empty()) RunAlertProcedure(db, copies);
  // Read before Close, so the trace line appears only after a pass that had opened the connection.
  const bool connected = db.IsOpen();
  db.Close();
  if (connected) DebugTrace("CQueryAlertMgr end.\n");
  // The manager's list is the whole truth: records of definitions it no longer sends go.
  if (CAltiQuery* monitor = QueryMonitor(); monitor != nullptr) monitor->KeepOnly(copies);
  ++m_nPasses;
}

void CQueryAlertMgr::Run() {
  std::unique_ptr<CQueryConnection> db(new (std::nothrow) CQueryConnection());
  if (db == nullptr) {
    SvcLog("can't create dbmgr. out of memory\n");
    return;
  }
  bool beaten = false;
  int64_t lastBeat = 0;
  while (Running()) {
    const int64_t now = m_clock.Now();
    // The first iteration marks busy at once. Later marks come at most every kBusyMarkSeconds + 1
    // seconds, besides the marks made before each definition.
    if (!beaten || now - lastBeat > kBusyMarkSeconds) {
      beaten = true;
      lastBeat = now;
      MonitorHost()->MarkThreadBusy(kThreadId);
    }
    RunPass(*db);
    m_clock.SleepSecond();
  }
}
