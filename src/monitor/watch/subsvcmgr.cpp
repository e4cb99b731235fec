// subsvcmgr.cpp
//
// The database and service-port watch thread.
#include "subsvcmgr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "abmgr.h"
#include "agentinfo.h"
#include "cmdmode.h"
#include "functime.h"
#include "monhost.h"
#include "monlog.h"
#include "selfdiag.h"
#include "selfdiagmgr.h"
#include "tcpsock6.h"
#include "vlog.h"

namespace {

constexpr char kTag[] = "WATCH";
constexpr char kDbCheckTag[] = "DB CHK";
// The pause after a failed try, by try number (none after the last).
constexpr int kRetryPauses[CSubSvcMgr::kPortTries] = {2, 4, 0};
// Output lines of the check file are read up to this length.
constexpr size_t kMaxCheckLine = 1022;
// At most 63 characters before the separator reach atoi.
constexpr size_t kMaxCheckNumber = 63;

}  // namespace

int CSubSvcMgr::Init(int cycleWatch, int cycleDbCheck) {
  m_nCycleWatch = cycleWatch;
  m_nCycleDbCheck = cycleDbCheck;
  return 0;
}

bool CSubSvcMgr::Running() const {
  const CMonitorHost* host = MonitorHost();
  return host != nullptr && host->IsRunning() && IsRunning();
}

void CSubSvcMgr::MarkBusy() const {
  if (CMonitorHost* host = MonitorHost()) host->MarkThreadBusy(kThreadId);
}

// ---- The thread ----

void CSubSvcMgr::Run() {
  // Delays the first check by kStartWaitSeconds, with Running given to the wait as its condition.
  Clock().Pause(kStartWaitSeconds, [this] { return Running(); });
  CFuncTime probe("CWatchMgr", "watchmgr", 120);
  SvcLog("WATCHMGR:THREAD:OPEN\n");
  MonLog(kWatchMgrLog, VLOG_INFO, kTag, "WATCHMGR:THREAD:OPEN\n");
  int64_t lastBeat = 0;
  int64_t lastPort = 0;
  int64_t lastDb = 0;
  while (Running()) {
    int64_t now = Clock().Now();
    // lastBeat starts at 0, so the first iteration marks busy at once. Each checked definition and
    // port try marks busy again.
    if (now - lastBeat > kBusyMarkSeconds) {
      MarkBusy();
      lastBeat = now;
    }
    // lastPort and lastDb start at 0, so both checks run on the first iteration. now is reread
    // after each check, so a check's duration is not charged to the next cycle.
    if (now - lastPort >= m_nCycleWatch) {
      MonLog(kWatchMgrLog, VLOG_INFO, kTag, "WATCHMGR:WATCHSVC:START\n");
      probe.Begin("ORAOBJ_WATCHSVC");
      CheckByType(kAlertPortDown);
      probe.End();
      now = Clock().Now();
      MonLog(kWatchMgrLog, VLOG_TRACE, kTag, "WATCH SERVICE LASTTIME: %d (%d)\n",
             static_cast<int>(now - lastPort), static_cast<int>(lastPort));
      lastPort = now;
    }
    // Compared with the time read after the port check, so a slow port check can make the database
    // check due in the same iteration.
    if (now - lastDb >= m_nCycleDbCheck) {
      MonLog(kWatchMgrLog, VLOG_INFO, kTag, "WATCHMGR:DBCHECK:START\n");
      probe.Begin("ORAOBJ_WATCHDBCHECK");
      CheckByType(kAlertDbDown);
      probe.End();
      now = Clock().Now();
      MonLog(kWatchMgrLog, VLOG_TRACE, kTag, "WATCH DB CHECK LASTTIME: %d (%d)\n",
             static_cast<int>(now - lastDb), static_cast<int>(lastDb));
      lastDb = now;
    }
    Clock().SleepSecond();
  }
  MonLog(kWatchMgrLog, VLOG_INFO, kTag, "WATCHMGR:THREAD:CLOSE\n");
  SvcLog("WATCHMGR:THREAD:CLOSE\n");
}

int CSubSvcMgr::CheckByType(int item) {
  std::vector<sAlert> copies;
  if (CMonitorHost* host = MonitorHost(); host != nullptr && host->GetAlertMgr() != nullptr) {
    host->GetAlertMgr()->GetAlertItems(item, copies, 0.0f);
  }
  const int result = CheckEachAlert(copies, item);
  // Logged whenever any of the three flags is 0.
  if (m_bDbCon == 0 || m_bDbDown == 0 || m_bDbSvc == 0) {
    MonLog(kWatchMgrLog, VLOG_INFO, kTag, "WATCH:CHECK:DBCONNECT DBcon:%d, DBdown:%d, DBsvc:%d \n",
           m_bDbCon.load(), m_bDbDown.load(), m_bDbSvc.load());
  }
  return result;
}

int CSubSvcMgr::CheckEachAlert(std::vector<sAlert>& copies, int item) {
  CFuncTime probe("CheckEachAlert", "watchmgr", 258);
  CMonitorHost* host = MonitorHost();
  CAlertMgr* alerts = host != nullptr ? host->GetAlertMgr() : nullptr;
  int result = 0;
  bool sawDbDefinition = false;
  for (sAlert& copy : copies) {
    // Stops between definitions once the thread stops. Definitions not yet reached are not checked
    // or reported.
    if (!Running()) return result;
    MarkBusy();
    probe.Begin("Start item:%u name:%s", copy.item, copy.name);
    if (copy.item == kAlertDbDown) {
      sawDbDefinition = true;
      // CheckDbConnect gives 1 for a database that is down and 0 for one that is up. This value
      // goes to the alert check.
      result = CheckDbConnect();
      // A test cut short by the stop says nothing about the database.
      if (!Running()) return result;
      copy.occur = kOccurNow;
      if (alerts != nullptr) alerts->AlertCheckByItem(&copy, kValueInt, &result, nullptr, 0, 0);
    } else if (copy.item == kAlertPortDown) {
      // result holds the value of the last definition checked. For ports, that is
      // AlertCheckByItem's return.
      result = CheckService(copy);
    }
    probe.End("End C:%d D:%d S:%d", m_bDbCon.load(), m_bDbDown.load(), m_bDbSvc.load());
  }
  // With no DB-down definition and m_nSelf nonzero, the database is still tested, and the result
  // goes to self-diagnosis instead of an alert.
  if (item == static_cast<int>(kAlertDbDown) && !sawDbDefinition && host != nullptr &&
      host->m_nSelf != 0 && Running()) {
    result = CheckDbConnect();
    if (Running()) PostSelfDiag(result);
  }
  return result;
}

void CSubSvcMgr::PostSelfDiag(int result) {
  CMonitorHost* host = MonitorHost();
  sSelfDiag record{};
  record.listid = host->GetAgentInfo().GetDbId();
  record.mytype = kSelfDiagDatabase;
  record.alertitem = kSelfDiagItemDb;
  MonLog(kWatchMgrLog, VLOG_TRACE, "SELF", "listid[%lld] alertitem[%lld] Res:%d\n",
         static_cast<long long>(record.listid), static_cast<long long>(record.alertitem), result);
  host->GetSelfDiagMgr().SelfDiagCheckByItem(static_cast<float>(result), record);
}

// ---- Database ----

int CSubSvcMgr::CheckDbConnect() {
  const int res = IsDBMSDown();
  m_bDbCon = res;
  MonLog(kWatchMgrLog, VLOG_INFO, kTag, "WATCH:CHECK:DBCONNECT Res:%d\n", res);
  // Inverts IsDBMSDown: its 1 (opened) gives 0, and its 0 gives 1.
  return res == 0 ? 1 : 0;
}

int CSubSvcMgr::IsDBMSDown() {
  CMonitorHost* host = MonitorHost();
  if (host == nullptr) return 0;
  int result = 0;
  // Collect type 0 tests by logging in with the agent's stored connection settings. Other types
  // run the check file through isql.
  if (host->CollectType() == 0) {
    const AgentInfo& info = host->GetAgentInfo();
    CABMgr db;
    result = db.Open(info.GetDbTns(), info.GetDbUser(), info.GetDbPass(), info.GetDbHost(),
                     info.GetDbTnsPort(), info.GetDbNls()) >= 1
                 ? 1
                 : 0;
    db.Close();
  } else {
    result = CheckCommandMode();
    // A missing check file returns 0, the down value, skipping the printf and log below.
    if (result < 0) return 0;  // no check file: down, logged where it was found missing
  }
  if (result > 0) {
    m_bDbCon = 1;
  } else {
    m_bDbCon = 0;
    printf("Can't open database[%d]\n", result);
  }
  MonLog(kWatchMgrLog, VLOG_INFO, kTag, "IsDBMSDown res:%d\n", result);
  return result;
}

// The number before the first "|^" of the check file's output (0 when none); -1 when the file
// is missing or empty.
int CSubSvcMgr::CheckCommandMode() {
  const sCmdModeEnv env = AppCmdModeEnv();
  const std::string path = CmdModeSqlPath(env.workDir, kDbCheckFile);
  if (path.empty() || !CMonitorHost::FileExists(path.c_str())) {
    MonLog(kWatchMgrLog, VLOG_ERROR, kDbCheckTag, "file not exist path[%s]\n",
           path.empty() ? kDbCheckFile : path.c_str());
    return -1;
  }
  int result = 0;
  // The callback returns true for lines without the separator. It returns false once it has parsed
  // a number from the first line that has one.
  RunIsqlLines(env, path.c_str(), kDbCheckTag, kWatchMgrLog, [&result](std::string_view line) {
    // Each line is cut to kMaxCheckLine before the search, so a separator past that point is not
    // found.
    line = line.substr(0, kMaxCheckLine);
    const size_t end = line.find(kFieldSeparator);
    if (end == std::string_view::npos) return true;
    const std::string number(line.substr(0, std::min(end, kMaxCheckNumber)));
    // atoi turns "1" into 1 and a non-numeric prefix into 0.
    result = atoi(number.c_str());
    return false;
  });
  MonLog(kWatchMgrLog, VLOG_INFO, kDbCheckTag, "END popen\n");
  return result;
}

// ---- Service ports ----

int CSubSvcMgr::PortOfDefinition(const sAlert& copy, int hostPort) {
  // A NaN num1 gives 0, which CheckService refuses.
  if (std::isnan(copy.num1)) return 0;
  // A positive num1 names the port, and zero or negative falls back to the host port. A resulting
  // 0 becomes kDefaultPort, and anything outside 1 to 65535 (70000, for example) gives 0.
  int port = copy.num1 > 0 ? CAlertMgr::IntegerPart(copy.num1) : hostPort;
  if (port == 0) port = kDefaultPort;  // also a num1 between 0 and 1, cut to 0
  return port >= 1 && port <= 65535 ? port : 0;
}

std::string CSubSvcMgr::ServiceHost() {
  const AgentInfo& info = MonitorHost()->GetAgentInfo();
  // Uses the database host first, then the local IP, then the agent IP. An empty string moves on
  // to the next.
  if (info.GetDbHost()[0] != '\0') return info.GetDbHost();
  if (info.GetLocalIp()[0] != '\0') return info.GetLocalIp();
  return info.GetIp();
}

int CSubSvcMgr::CheckService(sAlert& copy) {
  CMonitorHost* host = MonitorHost();
  if (host == nullptr) return 0;
  const int hostPort = host->GetAgentInfo().GetHostPort();
  const int port = PortOfDefinition(copy, hostPort);
  if (port == 0) {
    char shown[32];
    // Shows num1 when it decided the port and the host port otherwise, following
    // PortOfDefinition's choice.
    if (copy.num1 > 0 || std::isnan(copy.num1)) {
      snprintf(shown, sizeof shown, "%g", static_cast<double>(copy.num1));
    } else {
      snprintf(shown, sizeof shown, "%d", hostPort);
    }
    MonLog(kWatchMgrLog, VLOG_ERROR, kTag,
           "WATCH:SVC:SKIP myid[%lld] port[%s] is not a port number (1-65535)\n",
           static_cast<long long>(copy.myid), shown);
    return 0;
  }
  const std::string address = ServiceHost();
  const int up = CheckServerPort(address.c_str(), port);
  if (up < 0) return 0;  // cut short by the stop: nothing to report
  // Keeps the last port result: 1 when the port opened, 0 when all tries failed.
  m_bDbSvc = up;
  if (up == 0)
    MonLog(kWatchMgrLog, VLOG_INFO, kTag, "WATCH:SVC:DOWN:%s:%d\n", address.c_str(), port);
  // nvalue inverts the result, so it is 1 when the port is down.
  copy.nvalue = up == 0 ? 1 : 0;
  copy.occur = kOccurNow;
  CAlertMgr* alerts = host->GetAlertMgr();
  return alerts != nullptr ? alerts->AlertCheckByItem(&copy, kValueInt, &copy.nvalue, nullptr, 0, 0)
                           : 0;
}

int CSubSvcMgr::CheckServerPort(const char* host, int port) {
  // Up to kPortTries tries, with pauses of 2 and 4 seconds after the first two failures and no
  // pause after the last. A stop before a try or during a pause gives -1.
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    if (!Running()) return -1;
    MarkBusy();
    const int result = OpenPort(host, port);
    MonLog(kWatchMgrLog, VLOG_INFO, kTag,
           "WATCH:CheckServerPort IP:%s, port%d, retry:%d, result:%d \n", host, port, attempt,
           result);
    // A positive OpenPort result is a descriptor that OpenPort has already closed.
    if (result > 0) return 1;
    if (kRetryPauses[attempt] > 0 &&
        !Clock().Pause(kRetryPauses[attempt], [this] { return Running(); })) {
      return -1;
    }
  }
  // Checked again, so a stop during the last try does not report the port as down.
  if (!Running()) return -1;
  MonLog(kWatchMgrLog, VLOG_INFO, "[WATCH SVC]", "WATCH:SVC:DOWN:%s:%d\n", host, port);
  return 0;
}

int CSubSvcMgr::OpenPort(const char* host, int port) {
  CTcpSock6 sock;
  // Lets the socket's open end early once the thread stops.
  sock.WatchStop([this] { return !Running(); });
  const int fd = sock.Open(host, port, m_nConnectTimeout, kSockBufferSize, kSockBufferSize);
  // Only a positive descriptor is closed. CheckServerPort likewise counts only positive results as
  // open.
  if (fd > 0) sock.Close(0);
  return fd;
}

// ---- Without callers ----

int CSubSvcMgr::CheckDbService(sAlert& copy) {
  const int result = TestDbService(copy);
  m_bDbDown = result;
  copy.occur = kOccurNow;
  copy.nvalue = result == 0 ? 1 : 0;
  CMonitorHost* host = MonitorHost();
  CAlertMgr* alerts = host != nullptr ? host->GetAlertMgr() : nullptr;
  return alerts != nullptr ? alerts->AlertCheckByItem(&copy, kValueInt, &copy.nvalue, nullptr, 0, 0)
                           : 0;
}

int CSubSvcMgr::TestDbService(const sAlert& copy) {
  MonLog(kWatchMgrLog, VLOG_INFO, kTag,
         "WATCH:CHECK:DBSERVICE ip:%s, port:%d, res:%d alerttype:%u\n", "", 0, 0, copy.item);
  return 0;
}
