/*
 * Runs the starter loop of the monitor sessions. Each pass of Run checks the live-session count
 * and, below kMaxSessions, StartSession raises it and the environment's count and then launches a
 * detached thread through RunMonitorSession. That thread's ServeSession builds a CSession,
 * registers it in m_sessFds so CloseSessions can reach its socket, logs in (asking for the first
 * configuration while m_nFirstConf is set), serves through SockProto, and ends in EndSession,
 * which lowers both counts again. Between passes SleepCycle sleeps in one-second steps and marks
 * the thread busy when a mark is due.
 */
#include "webth.h"

#include <ctime>
#include <memory>
#include <new>

#include "functime.h"
#include "linklog.h"
#include "session.h"
#include "sockth.h"
#include "velstrncpy.h"

namespace {
constexpr char kWebLog[] = "agent_webth.log";
}

// m_nLastCall starts at the construction time from the system clock, so the first GetElapsed
// returns the seconds since construction.
CWebMgr::CWebMgr(CLinkEnv* env) : m_env(env), m_nLastCall(static_cast<int32_t>(time(nullptr))) {}

CWebMgr::~CWebMgr() = default;

int CWebMgr::Init() {
  velstrncpy(m_szLogFile, kWebLog, sizeof m_szLogFile);
  return 0;
}

// Without an injected environment the process-wide LinkHost() is used.
CLinkEnv& CWebMgr::Env() const { return m_env != nullptr ? *m_env : LinkHost(); }

bool CWebMgr::Running() { return IsRunning() && Env().IsRunning(); }

int32_t CWebMgr::GetElapsed() {
  const int32_t now = static_cast<int32_t>(Env().Now());
  // Example: stored 1000, now 1060 gives 60; a stored 0 gives 0.
  const int32_t elapsed = m_nLastCall == 0 ? 0 : now - m_nLastCall;
  m_nLastCall = now;
  return elapsed;
}

void CWebMgr::MarkBusyWhenDue() {
  const time_t now = Env().Now();
  // A mark is due on the first call (m_lastMark 0) or once more than 30 seconds have passed:
  // marked at 100, a call at 130 is skipped and one at 131 marks.
  if (m_lastMark != 0 && now - m_lastMark <= kBusyMarkSeconds) return;
  // With an instance number n the registry id is n*100+3 (instance 2 gives 203); otherwise it is
  // 3.
  Env().MarkThreadBusy(m_nInstNo != 0 ? m_nInstNo * 100 + kThreadId : kThreadId);
  m_lastMark = now;
}

void CWebMgr::SleepCycle(int32_t cycle) {
  // Checking Running each second lets a stop end the sleep within about a second instead of a
  // whole cycle.
  for (int32_t i = 0; i < cycle && Running(); ++i) {
    Env().Sleep(1);
    MarkBusyWhenDue();
  }
}

void CWebMgr::StartSession(CThread& starter) {
  CLinkEnv& env = Env();
  if (!env.SessionBegin()) return;
  ++m_nSessCount;
  // The count is raised before the thread exists, because the thread's EndSession decrements it
  // and may run before StartWith returns.
  const int started = starter.StartWith(&CWebMgr::RunMonitorSession, this);
  LINK_LOG(m_szLogFile, VLOG_INFO, "agent_webth", "m_nInstNo:%d WEB:TH:CREATE:STATUS:(%d)\n",
           m_nInstNo, started);
  // A result of 0 means no thread runs and no EndSession will follow, so both counts are undone
  // here.
  if (started == 0) {
    --m_nSessCount;
    env.SessionEnd();
  }
  // One CThread object serves every pass, so it is detached after each start.
  starter.Detach();
  env.Sleep(1);
  LINK_LOG(m_szLogFile, VLOG_INFO, "agent_webth", "m_nInstNo:%d WEB:TH:DETACH:STATUS:(%d)\n",
           m_nInstNo, starter.IsStarted() ? 1 : 0);
}

void CWebMgr::Run() {
  CThread starter;
  CFuncTime probe("CWebMgr", "webth", 55);
  m_lastMark = 0;
  while (Running()) {
    probe.Begin("Start cnt:%d max:%d", m_nSessCount.load(), kMaxSessions);
    LINK_LOG(m_szLogFile, VLOG_INFO, "WEBTH", "WEB:RUN:START:(%d-%d)\n", m_nSessCount.load(),
             kMaxSessions);
    MarkBusyWhenDue();
    if (m_nSessCount < kMaxSessions) StartSession(starter);
    // The sleep follows the agent's current collection cycle, read anew each pass.
    m_nCycle = Env().Agent().GetCycle();
    probe.End("End cnt:%d cyc:%u", m_nSessCount.load(), static_cast<unsigned>(m_nCycle.load()));
    LINK_LOG(m_szLogFile, VLOG_INFO, "WEBTH", "WEB:RUN:Sleep:%dCYCLE:%d\n", m_nSessCount.load(),
             m_nCycle.load());
    SleepCycle(m_nCycle);
  }
  LINK_LOG(m_szLogFile, VLOG_INFO, "WEBTH", "WEB:THREAD:CLOSE\n");
  SvcLog("WEB:THREAD:CLOSE\n");
}

void* CWebMgr::RunMonitorSession(void* self) {
  static_cast<CWebMgr*>(self)->ServeSession();
  return nullptr;
}

void CWebMgr::ServeSession() {
  std::unique_ptr<CSession> session(new (std::nothrow) CSession(Env()));
  if (!session) {
    LINK_LOG(kWebLog, VLOG_ERROR, "agent_webth",
             "Instance Num[%d] - WEB:SESS:FAIL:MEM:ALLOCATION\n", m_nInstNo);
    // Even a failed allocation goes through EndSession so the counts raised in StartSession come
    // down.
    EndSession();
    return;
  }
  session->SetStopSet(&m_sessFds);
  LINK_LOG(kWebLog, VLOG_INFO, "agent_webth", "m_nInstNo:%d WEB:SESS:START:COUNT:%d\n", m_nInstNo,
           m_nSessCount.load());
  if (m_nFirstConf == 0) {
    if (LoginToManager(*session, kSessMonitor, 0, m_nInstNo)) {
      LINK_LOG(kWebLog, VLOG_INFO, "WEBTH", "WEB:SESS:TYPE:MONITOR\n");
      SockProto(*session);
    } else {
      LINK_LOG(kWebLog, VLOG_ERROR, "agent_webth",
               "Instance Num[%d] - WEB:SESS:FAIL:MON:RESPONSE\n", m_nInstNo);
    }
  } else if (LoginToManager(*session, kSessMonitor, 1, m_nInstNo)) {
    LINK_LOG(kWebLog, VLOG_INFO, "agent_webth", "m_nInstNo:%d WEB:SESS:TYPE:CONF:FIRST\n",
             m_nInstNo);
    SockProto(*session);
    // Cleared only after the dispatcher loop returns, so the flag stays 1 for the whole
    // configuration session.
    m_nFirstConf = 0;
  } else {
    LINK_LOG(kWebLog, VLOG_ERROR, "agent_webth",
             "Instance Num[%d] - WEB:SESS:FAIL:CONF:FIRST:RESPONSE\n", m_nInstNo);
  }
  session->CloseLink();
  // The session is destroyed before EndSession, since once the count reaches 0 the application may
  // free this object.
  session.reset();
  EndSession();
}

void CWebMgr::EndSession() {
  CLinkEnv& env = Env();
  const int32_t left = --m_nSessCount;
  LINK_LOG(kWebLog, VLOG_INFO, "agent_webth", "WEB:SESS:END:COUNT:%d\n", left);
  env.SessionEnd();  // last: the application may free this object once the count is 0
}
