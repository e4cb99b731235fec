// monmgr.cpp
#include "monmgr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "abmgr.h"
#include "agentinfo.h"
#include "altidf.h"
#include "altilock.h"
#include "altimemstat.h"
#include "altimemts.h"
#include "altiparam.h"
#include "altiquery.h"
#include "altirep.h"
#include "altisess.h"
#include "altistat.h"
#include "altits.h"
#include "cmdmode.h"
#include "debugtrace.h"
#include "monhost.h"
#include "monlog.h"
#include "velstrncpy.h"
#include "vini.h"
#include "vlog.h"

namespace {

constexpr char kMonitorLog[] = "agent_monitor.log";
// Message code answered by the user-query monitor rather than by a sub-code.
constexpr int32_t kMsgMonQuery = 10007;
// Header code of the reply sent to requests that no monitor answers.
constexpr int32_t kReplyUnsupportedCode = 16;
constexpr int32_t kFirstMonitorSub = 17001;
constexpr int32_t kLastMonitorSub = 17009;

// Sub-codes 17001 to 17009 by monitor key; key 8 (user queries) has none, 17009 is key 9.
constexpr const char* kSubNames[] = {
    "DBMSMSG_ALT_SYSSTAT\n",  "DBMSMSG_ALT_MEMSTAT\n",  "DBMSMSG_ALT_SESINFO\n",
    "DBMSMSG_ALT_TBLSPACE\n", "DBMSMSG_ALT_MEMTLBSP\n", "DBMSMSG_ALT_DATAFILE\n",
    "DBMSMSG_ALT_LOCK\n",     "DBMSMSG_ALT_PARAM\n",    "DBMSMSG_ALT_REP\n"};

// Maps a sub-code to a monitor key. 17001 to 17008 give keys 0 to 7, and 17009 (index 8) gives key
// 9, since key 8 has no sub-code. For example, 17004 gives key 3, the tablespace monitor.
unsigned KeyOfSub(int32_t sub) {
  const unsigned index = static_cast<unsigned>(sub - kFirstMonitorSub);
  return index < 8 ? index : 9;
}

bool Collecting() {
  // Act values 1 and 2 mean collection is on; any other value makes a pass clear the monitors
  // instead.
  const int32_t act = MonitorHost()->m_nAct.load();
  return act == 1 || act == 2;
}

// The settings key of each configuration id (1 to 5).
constexpr const char* kConfigKeys[] = {"MANAGERIP1", "MANAGERPORT1", "MANAGERIP2", "MANAGERPORT2",
                                       "MANAGERTYPE"};

void UnsupportedReply(InetSocket* sock) {
  // The reply is flushed at once, so the manager is not left waiting for it.
  sock->SendHeader(kReplyUnsupportedCode, 0);
  sock->SendFlush();
  DebugTrace("BSMSG_UNSUPPORT\n");
}

// Saves the settings after a configuration message changed them.
void SaveConfig() {
  CVini* store = GetProfileStore();
  // A successful save returns here; a missing store or a failed save falls through to the error
  // line.
  if (store != nullptr && store->SaveProfile()) return;
  // The changes hold in memory; the next start would go back to the stored managers.
  MonLog(kMonitorLog, VLOG_ERROR, "SetConfig", "MONITOR SET CONFIG SAVE FAIL FILE:%s\n",
         store != nullptr ? store->SettingsPath().c_str() : "");
}

}  // namespace

// ---- CAltiDBM ----

CAltiDBM::CAltiDBM(CMonMgr* owner)
    : m_nCycle(MonitorHost()->GetAgentInfo().GetCycle()), m_pOwner(owner) {}

// Deletes the monitors and the database object the map owns.
CAltiDBM::~CAltiDBM() { RemoveAll(); }

int CAltiDBM::CreateMonitors() {
  // The database object is created once; later calls reuse it. The result is the map size after
  // the last add.
  if (m_pDb == nullptr) m_pDb = new CABMgr();
  int result = 0;
  for (unsigned key = 0; key < kMonitorCount; ++key) result = AddMonitor(key, NewMonitor(key));
  return result;
}

// Keys without a monitor give null, which AddMonitor skips.
CAltiObject* CAltiDBM::NewMonitor(unsigned key) {
  switch (key) {
    case 0:
      return new CAltiStat();
    case 1:
      return new CAltiMemStat();
    case 2:
      return new CAltiSess();
    case 3:
      return new CAltiTs();
    case 4:
      return new CAltiMemTs();
    case 5:
      return new CAltiDf();
    case 6:
      return new CAltiLock();
    case 7:
      return new CAltiParam();
    case kQueryMonitorKey:
      return new CAltiQuery();
    case 9:
      return new CAltiRep();
    default:
      return nullptr;
  }
}

int CAltiDBM::AddMonitor(unsigned key, CAltiObject* monitor) {
  // A null monitor is skipped, and the current count is returned.
  if (monitor == nullptr) return static_cast<int>(m_monitors.size());
  // Each monitor is initialised and given its key as item id before it enters the map. A duplicate
  // key replaces the old monitor and deletes it.
  monitor->Init();
  monitor->SetItemId(static_cast<int>(key));
  auto [it, added] = m_monitors.emplace(key, monitor);
  if (!added) {
    delete it->second;
    it->second = monitor;
  }
  return static_cast<int>(m_monitors.size());
}

void CAltiDBM::RemoveAll() {
  for (auto& [key, monitor] : m_monitors) delete monitor;
  m_monitors.clear();
  delete m_pDb;
  m_pDb = nullptr;
}

CAltiObject* CAltiDBM::GetMonitor(unsigned key) const {
  auto it = m_monitors.find(key);
  return it != m_monitors.end() ? it->second : nullptr;
}

void CAltiDBM::Monitor() {
  DebugTrace("Monitor start \n");
  CMonitorHost* host = MonitorHost();
  AgentInfo& info = host->GetAgentInfo();
  bool opened = false;
  // Only DB mode opens the database; command mode runs isql per query.
  if (!CAltiObject::IsCommandMode() && m_pDb != nullptr) {
    opened = m_pDb->Open(info.GetDbTns(), info.GetDbUser(), info.GetDbPass(), info.GetDbHost(),
                         info.GetDbTnsPort(), info.GetDbNls()) >= 1;
    if (!opened) printf("Can't open database");
  }
  // The version is read in both modes and stored in the agent info on every pass.
  GetVersion(m_pDb, m_szVersion, sizeof(m_szVersion));
  info.SetDbVersion(m_szVersion);
  // Set once, before the monitors run, so every monitor of the pass sees the same collection time:
  // the current time plus the host's gap.
  host->m_nCollectTime = static_cast<int32_t>(time(nullptr)) + host->m_nGap.load();
  if (m_pWatch != nullptr) m_pWatch->CollectBegin(kPassItem);
  for (auto& [key, monitor] : m_monitors) {
    // The user-query monitor is not collected in passes; it is answered only on request.
    if (key == kQueryMonitorKey) continue;
    // The lock is held while the monitor collects or is cleared. When collection is off, the
    // monitor is cleared so no stale rows are sent.
    auto lock = monitor->LockForPass();
    if (Collecting()) {
      CollectMonitor(key, monitor);
    } else {
      monitor->Clear();
    }
  }
  // Closes only a connection this pass opened.
  if (opened) m_pDb->Close();
  if (m_pWatch != nullptr) m_pWatch->CollectEnd(kPassItem, info.GetCycle());
}

void CAltiDBM::CollectMonitor(unsigned key, CAltiObject* monitor) {
  const bool trace = MonitorHost()->GetAgentInfo().m_bTrace != 0;
  MonLog(kMonitorLog, VLOG_INFO, "DBM", "COLLCT:%u START\n", key);
  if (m_pWatch != nullptr) m_pWatch->CollectBegin(monitor->GetItemId());
  // The order matters: Collect fills the rows, Analyze runs on them, then CheckAlert evaluates
  // alerts.
  monitor->Collect(m_pDb);
  if (trace) MonLog(kMonitorLog, VLOG_TRACE, "DBM", "COLLCT:%u Analyze \n", key);
  monitor->Analyze();
  if (trace) MonLog(kMonitorLog, VLOG_TRACE, "DBM", "COLLCT:%u Alert\n", key);
  monitor->CheckAlert(0);
  MonLog(kMonitorLog, VLOG_INFO, "DBM", "COLLCT:%u END\n", key);
  if (m_pWatch != nullptr) m_pWatch->CollectEnd(monitor->GetItemId(), 0);
}

// In DB mode it always returns 1, with an empty text when db is null. In command mode it returns 0
// and leaves buffer untouched when velmar_ver.sql is missing.
int CAltiDBM::GetVersion(CABMgr* db, char* buffer, size_t size) {
  char text[128] = {};
  if (!CAltiObject::IsCommandMode()) {
    if (db != nullptr) ReadDbVersion(*db, text, sizeof(text));
    velstrncpy(buffer, text, size);
    return 1;
  }
  const sCmdModeEnv env = AppCmdModeEnv();
  const std::string path = CmdModeSqlPath(env.workDir, "velmar_ver.sql");
  if (path.empty() || !CMonitorHost::FileExists(path.c_str())) {
    MonLog(kMonitorLog, VLOG_ERROR, "GetVersion", "file not exist path[%s]\n", path.c_str());
    return 0;
  }
  RunIsqlLines(env, path.c_str(), "GET VERSION", kMonitorLog, [&text](std::string_view line) {
    const size_t end = line.find(kFieldSeparator);
    // Lines without the separator are skipped. The first line with one gives the version, its text
    // trimmed, and ends the reading.
    if (end == std::string_view::npos) return true;
    // A version text longer than the field is cut to 127 bytes.
    std::string version(line.substr(0, end));
    CMonitorHost::Trim(version.data());
    velstrncpy(text, version.c_str(), sizeof(text));
    return false;
  });
  velstrncpy(buffer, text, size);
  return 1;
}

int CAltiDBM::SendData(InetSocket* sock, int32_t code) {
  // The user-query code is answered by key 8's monitor. Every other code is routed by the socket's
  // sub-message.
  if (code == kMsgMonQuery) {
    CAltiObject* query = GetMonitor(kQueryMonitorKey);
    if (query != nullptr) {
      query->Send(sock);
    } else {
      UnsupportedReply(sock);
    }
    return 0;
  }
  const int32_t sub = sock->GetSubMsg();
  MonLog(kMonitorLog, VLOG_INFO, "DBM", "SEND MSG%d\n", sub);
  CAltiObject* monitor =
      sub >= kFirstMonitorSub && sub <= kLastMonitorSub ? GetMonitor(KeyOfSub(sub)) : nullptr;
  if (monitor == nullptr) {
    UnsupportedReply(sock);
    return 0;
  }
  monitor->Send(sock);
  // Indexing is in range here: monitor is non-null only for a sub-code from 17001 to 17009.
  DebugTrace("%s", kSubNames[sub - kFirstMonitorSub]);
  return 0;
}

// ---- CMonMgr ----

CMonMgr::CMonMgr() : m_firstConf([] { return MonitorHost()->GetFirstConf(); }) {}

CMonMgr::~CMonMgr() {
  // Order: unplug, delete the database monitors, then clear the received configuration under the
  // mutex.
  Unplug();
  RemoveAll();
  CMutextGuard lock(m_mutex);
  m_configs.RemoveAll();
}

void CMonMgr::CreateDBM() { AddDBM(0, new CAltiDBM(this)); }

int CMonMgr::AddDBM(int key, CAltiDBM* dbm) {
  if (dbm == nullptr) return static_cast<int>(m_dbms.size());
  dbm->CreateMonitors();
  // The current collect watch is handed to each new database monitor, so one added after
  // SetCollectWatch still reports to it.
  dbm->SetCollectWatch(m_pWatch);
  auto [it, added] = m_dbms.emplace(key, dbm);
  if (!added) {
    delete it->second;
    it->second = dbm;
  }
  return static_cast<int>(m_dbms.size());
}

void CMonMgr::RemoveAll() {
  for (auto& [key, dbm] : m_dbms) delete dbm;
  m_dbms.clear();
}

CAltiDBM* CMonMgr::GetDBM(int key) const {
  auto it = m_dbms.find(key);
  return it != m_dbms.end() ? it->second : nullptr;
}

void CMonMgr::SetCollectWatch(CCollectWatch* watch) {
  m_pWatch = watch;
  for (auto& [key, dbm] : m_dbms) dbm->SetCollectWatch(watch);
}

int CMonMgr::SendMonitorData(InetSocket* sock, int32_t code) {
  // With no database monitor the result stays 2; otherwise it is the last monitor's result.
  int result = 2;
  for (auto& [key, dbm] : m_dbms) {
    MonLog(kMonitorLog, VLOG_TRACE, "MONMGR", "SEND:%u \n", static_cast<unsigned>(key));
    result = dbm->SendData(sock, code);
  }
  if (m_dbms.empty()) {
    // Without a database object every request still gets an answer.
    UnsupportedReply(sock);
  }
  return result;
}

int CMonMgr::RecvConfig(InetSocket* sock) {
  CLinkList<sMonConfig> received;
  bool changed = false;
  int code = 0;
  // Reads records while each header has code 1. The first other code or failed receive ends the
  // loop, and that code is returned.
  while (sock->RecvHeader(&code) > 0 && code == 1) {
    sMonConfig record{};
    sock->GetInt(record.id);
    sock->GetString(record.name, sizeof(record.name));
    sock->GetString(record.value, sizeof(record.value));
    received.AddTail(record);
    MonLog("tkptest.log", VLOG_TRACE, "MONMGR", "[RCVCONF] %s - %s\n", record.name, record.value);
    if (SetConfig(record) == 1) changed = true;
  }
  // Saved once, through the store the records were written to (the application's settings).
  if (changed) SaveConfig();
  CMutextGuard lock(m_mutex);
  // The stored list is replaced, under the mutex, by every record of this message, including
  // records that changed nothing.
  m_configs.RemoveAll();
  m_configs.AddTailList(received);
  return code;
}

int CMonMgr::GetConfigCount() {
  CMutextGuard lock(m_mutex);
  return m_configs.GetCount();
}

int CMonMgr::SetConfig(const sMonConfig& record) {
  AgentInfo& info = MonitorHost()->GetAgentInfo();
  // atoi reads a value that is not a number as 0. This matters for the port and type ids.
  const int number = atoi(record.value);
  int changed = 0;
  char stored[64] = {};
  // Ids 1 and 3 set manager IP 0 and 1, ids 2 and 4 their ports, and id 5 the manager type. For
  // example, id 4 with "7000" sets port index 1 and writes "7000" under MANAGERPORT2.
  switch (record.id) {
    case 1:
    case 3: {
      const int index = record.id == 1 ? 0 : 1;
      if (info.GetManagerIp(index) != record.value) {
        info.SetManagerIp(index, record.value);
        changed = 1;
      }
      velstrncpy(stored, info.GetManagerIp(index).c_str(), sizeof(stored));
      break;
    }
    case 2:
    case 4: {
      const int index = record.id == 2 ? 0 : 1;
      if (info.GetManagerPort(index) != number) {
        info.SetManagerPort(index, number);
        changed = 1;
      }
      snprintf(stored, sizeof(stored), "%d", number);
      break;
    }
    case 5:
      if (info.GetManagerType() != number) {
        info.SetManagerType(number);
        changed = 1;
      }
      snprintf(stored, sizeof(stored), "%d", number);
      break;
    // An unknown id leaves changed at 0, so kConfigKeys is only ever indexed for ids 1 to 5.
    default:
      DebugTrace("Not Found Config Type\n");
      break;
  }
  if (changed) {
    // The key is the one of the record's id, never the name the manager sent.
    const char* key = kConfigKeys[record.id - 1];
    if (strcmp(key, record.name) != 0) {
      MonLog(kMonitorLog, VLOG_WARN, "SetConfig", "config name %s differs from %s, %s written\n",
             record.name, key, key);
    }
    WriteProfileString(key, stored);
  }
  MonLog(kMonitorLog, VLOG_INFO, "SetConfig",
         "MONITOR SET CONFIG MYID:%d NAME:%s VALUE:%s, nUpdate:%d\n", record.id, record.name,
         record.value, changed);
  return changed;
}

// Requires both the host and this manager to be running.
bool CMonMgr::Running() const { return MonitorHost()->IsRunning() && IsRunning(); }

void CMonMgr::WaitFirstConf() {
  // Without a first-configuration source the flag reads 0, so there is no wait.
  const auto flag = [this]() -> uint32_t { return m_firstConf ? m_firstConf() : 0; };
  fprintf(stderr, "WebConfig check.... config:%u\n", flag());
  MonLog(kMonitorLog, VLOG_TRACE, "MONMGR", "WebConfig check.... config:%u\n", flag());
  // Waits one second at a time while the flag is non-zero. A stop ends the wait early.
  while (flag() != 0 && Running()) {
    fprintf(stderr, "WebConfig check.... config:%u  sleep 1\n", flag());
    MonLog(kMonitorLog, VLOG_TRACE, "MONMGR", "WebConfig check.... config:%u  sleep 1\n", flag());
    m_clock.SleepSecond();
  }
}

void CMonMgr::RunPass() {
  for (auto& [key, dbm] : m_dbms) dbm->Monitor();
  CMonitorHost* host = MonitorHost();
  // Records whether this pass collected, for the host to read.
  host->m_bCollectEnable = Collecting() ? 1 : 0;
  // A cycle of 0 or less would stop collection: the old one stays.
  const int cycle = host->GetAgentInfo().GetCycle();
  if (cycle > 0) m_nCycle = cycle;
  ++m_nPasses;
}

void CMonMgr::Run() {
  WaitFirstConf();
  uint32_t lastPass = 0;
  uint32_t lastBeat = 0;
  while (Running()) {
    const auto now = static_cast<uint32_t>(m_clock.Now());
    // The thread is marked busy at most once per kBusyMarkSeconds, independent of the pass cycle.
    if (lastBeat + kBusyMarkSeconds < now) {
      lastBeat = now;
      MonitorHost()->MarkThreadBusy(kThreadId);
    }
    // lastPass starts at 0, so the first pass runs at once. Later passes run once at least
    // m_nCycle seconds have passed, checked once a second.
    if (now - lastPass >= static_cast<uint32_t>(m_nCycle.load())) {
      RunPass();
      lastPass = now;
    }
    m_clock.SleepSecond();
  }
}
