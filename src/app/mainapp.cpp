// mainapp.cpp
//
// The agent's application object: option table, process preparation, the worker body with its
// start, stop and join order, and the small helpers other parts reach through GetApp().
#include "mainapp.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmdmodesql.h"
#include "dbstop.h"
#include "dbversion.h"
#include "filestat.h"
#include "getlogfile.h"
#include "queryalertmgr.h"
#include "tcpsock6.h"
#include "tcpssl.h"
#include "velstrncpy.h"
#include "vini.h"
#include "vlog.h"

const char* g_pszArgv0 = nullptr;
static_assert(CSubSvcMgr::kThreadId == kThreadIdWatchMgr);
CMainApp* CMainApp::s_pInstance = nullptr;
static_assert(CQueryAlertMgr::kThreadId == kThreadIdQueryMonMgr);

namespace {

constexpr char kDescription[] = "Velmar DBMS Altibase Agent";
constexpr size_t kWorkDirLimit = 1023;

// The agent's options, in the order the help lists them.
const OptionEntry kOptionTable[] = {
    {"-install", &CSvcApp::Install},
    {"-start", &CSvcApp::Start},
    {"-start-nosvc", &CSvcApp::StartNoSvc},
    {"-run", &CSvcApp::RunOption},
    {"-debug", &CSvcApp::Debug},
    {"-stop", &CSvcApp::Stop},
    {"-kill", &CSvcApp::Kill},
    {"-uninstall", &CSvcApp::Uninstall},
    {"-upgrade", &CSvcApp::DoUpgrade},
    {"-show", &CSvcApp::Show},
    {"-weini", &CSvcApp::WriteProfileOption},
    {"-reini", &CSvcApp::PrintProfile},
    {"-h", &CSvcApp::Usage},
    {"-v", &CSvcApp::Version},
    {"-a", static_cast<OptionEntry::Handler>(&CMainApp::SetAuthInfo)},
    {"-c", static_cast<OptionEntry::Handler>(&CMainApp::PromptDbConnection)},
    {"-tdd", static_cast<OptionEntry::Handler>(&CMainApp::TestModeOption)},
    {"-cmd", static_cast<OptionEntry::Handler>(&CMainApp::CollectTestOption)},
    {"", nullptr},
};

// "/var/" and the last path component of argv0 (all of it when it has no '/').
std::string DefaultWorkDir(const char* argv0) {
  const char* slash = strrchr(argv0, '/');
  std::string dir = std::string("/var/") + (slash != nullptr ? slash + 1 : argv0);
  if (dir.size() > kWorkDirLimit) dir.resize(kWorkDirLimit);
  return dir;
}

void SleepOneSecond() {
  struct timespec ts {
    1, 0
  };
  nanosleep(&ts, nullptr);  // a signal ends the sleep early, which is what the stop wants
}

}  // namespace

CMainApp* GetApp() { return CMainApp::s_pInstance; }

CMainApp* CMainApp::GetInstance() {
  if (s_pInstance == nullptr) s_pInstance = new CMainApp();
  return s_pInstance;
}

void CMainApp::DestroyInstance() {
  CMainApp* app = s_pInstance;
  if (app == nullptr) return;
  delete app;
  s_pInstance = nullptr;
}

CMainApp::CMainApp() {
  SetServiceInfo(kDescription, DefaultWorkDir(g_pszArgv0 != nullptr ? g_pszArgv0 : "").c_str());
  m_nCollectTime = static_cast<int32_t>(time(nullptr));
  RegisterThreads();
  SetMonitorHost(this);
  SetHealthHost(this);
  SetLinkHost(&AppLinkEnv());
  SetUpgradeReceiver(&m_upgrade);
}

CMainApp::~CMainApp() {
  if (GetUpgradeReceiver() == &m_upgrade) SetUpgradeReceiver(nullptr);
  if (&LinkHost() == &AppLinkEnv()) SetLinkHost(nullptr);
  if (HealthHost() == this) SetHealthHost(nullptr);
  if (MonitorHost() == this) SetMonitorHost(nullptr);
  m_threads.Clear();
  m_monNames.Clear();
}

// ---- Options ----

const OptionEntry* CMainApp::GetOptionTable() const { return kOptionTable; }

const OptionEntry* CMainApp::FindOption(const char* option) {
  return FindOptionIn(GetOptionTable(), option);
}

const OptionEntry* CMainApp::FindOptionIn(const OptionEntry* table, const char* option) {
  if (table == nullptr || option == nullptr) return nullptr;
  for (const OptionEntry* entry = table; entry->handler != nullptr; ++entry) {
    if (entry->name[0] != '\0' && strncmp(entry->name, option, sizeof entry->name) == 0) {
      return entry;
    }
  }
  return nullptr;
}

// ---- Process ----

void CMainApp::OnSignal(int signo) {
  int none = -1;
  m_nStopSignal.compare_exchange_strong(none, signo);
  CSvcApp::OnSignal(signo);
}

void CMainApp::LimitCoreFile() {
  struct rlimit core {
    1024, 1024
  };
  setrlimit(RLIMIT_CORE, &core);
}

void CMainApp::OnInit(int, char**) {
  setlocale(LC_ALL, "C");
  // A refused priority change leaves the priority as it was; nothing depends on it.
  [[maybe_unused]] const int priority = nice(19);
  mkdir("qrymode_sql/", 0755);
  mkdir(kCmdModeSqlDir, 0755);
}

// ---- Worker body ----

void CMainApp::Run(int, int, char**) {
  CVini* store = GetProfile();
  if (store == nullptr) {
    SvcLog("Agent stops: the settings are not loaded\n");
    return;
  }
  LoadAgentLimits(*store, *this, m_agentInfo);
  LoadConfig(*store, m_agentInfo, *this,
             DbPassKeys{GetKeyFile().DbpassKey().c_str(), GetKeyFile().DbpassDefaultKey().c_str()});
  GetKeyFile().WipeDbpassKeys();  // the password is deciphered: nothing else needs them

  if (m_nCollectType != 0) {
    if (m_nWriteCmdSql == 1) WriteCommandSqlFiles(GetWorkDir());
  } else if (m_agentInfo.GetDbId() < 1 && m_nUseCheckDbVersion == 1 && !CheckDatabaseVersion()) {
    return;
  }

  if (InitCipherKeys(GetLinkKey(), kLinkKeySize, GetLinkBanner().c_str()) != 1) {
    SvcLog("Agent stops: the link cipher could not be prepared\n");
    exit(1);
  }
  GetKeyFile().WipeLinkCipher();  // the cipher holds its key schedules and banner
  // The alert manager, and the CAbnormalTh instance before any thread starts.
  m_pAlertMgr = std::make_unique<CAlertMgr>();
  CreateSelfHealth();

  // Preparations, in this order: CSessMgr::Init, CMonMgr::CreateDBM, CSubSvcMgr::Init,
  // CUdpMgr::Init, CWebMgr::Init, CEventMgr::Init, CQueryAlertMgr::Init, CAlertMgr::Init.
  m_sessMgr.Init();
  m_monMgr.CreateDBM();
  m_monMgr.PlugIntoDispatcher();
  m_subSvcMgr.Init(m_nCycleWatch, m_nCycleDbCheck);
  m_udpMgr.Init();
  m_webMgr.Init();
  m_eventMgr.Init();
  m_watchFilelogth.Init(this, GetKeyFilePath());
  m_queryAlertMgr.Init(&m_monMgr, m_nThreadHangTime);
  InitAlerts();

  // Starts, in this order: m_webMgr, m_monMgr, m_sessMgr, m_udpMgr, m_eventMgr, m_subSvcMgr,
  // m_queryAlertMgr, m_watchFilelogth, the CAbnormalTh instance, m_watchThread. A thread that
  // could not be created is simply joined at once.
  m_webMgr.Start();
  m_monMgr.Start();
  if (m_fnCollectorStarted) m_fnCollectorStarted();
  m_sessMgr.Start();
  m_udpMgr.Start();
  m_eventMgr.Start();
  m_subSvcMgr.Start();
  m_queryAlertMgr.Start();
  m_watchFilelogth.Start();
  StartSelfHealth();

  WaitForStop();
  LogStopReason();
  // One bound for the whole stop: the threads and the sessions end by it, or are left to the exit.
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStopSeconds);
  StopThreads();
  const std::vector<const char*> left = JoinThreadsUntil(deadline);
  if (!left.empty() || !WaitSessionsIdle(deadline)) EndLeavingThreads(left);
  DbStopEnd();
  FreeShared();
}

// Refuses to run against a database that is too old (false: the worker ends with status 0, which
// ends the watchdog too). A database that cannot be reached, or whose version cannot be read,
// makes the worker ask the watchdog for a restart in 10 seconds.
bool CMainApp::CheckDatabaseVersion() {
  switch (CheckDbVersion(m_agentInfo)) {
    case 1:
      return true;
    case 0:
      SvcLog("Agent stops: the database version is not supported\n");
      return false;
    default:
      break;
  }
  static const char kText[] =
      "DB Error & Base Info Failed ... sleep 10.  Program Restart ........................\n";
  fputs(kText, stderr);
  SvcLog("%s", kText);
  sleep(10);
  WriteWatchdogFile("RESTART");
  exit(-1);
}

void CMainApp::WaitForStop() {
  while (IsRunning()) {
    HandleSignalRequests();
    SleepOneSecond();
  }
}

void CMainApp::LogStopReason() const {
  int signo = m_nStopSignal.load();
  if (signo > 0) {
    SvcLog("Agent stops: signal %d (%s)\n", signo, sigabbrev_np(signo));
  } else {
    SvcLog("Agent stops: requested without a signal (upgrade hand-off)\n");
  }
}

void CMainApp::StopThreads() {
  m_eventMgr.WakeUp();
  m_eventMgr.Stop();
  m_sessMgr.Stop();
  WakeAcceptLoop();
  m_udpMgr.Stop();
  m_sessMgr.CloseAll();
  m_webMgr.CloseSessions();
  m_eventMgr.CloseSessions();
  CloseLogUploadSessions();
  m_udpMgr.Close();
  // Running statements are cancelled, and no connect or statement starts from now on.
  DbStopBegin();
  ClearRunFlags();
}

void CMainApp::ClearRunFlags() {
  // Every run flag, in join order.
  m_webMgr.Stop();
  m_monMgr.Stop();
  m_sessMgr.Stop();
  m_udpMgr.Stop();
  m_eventMgr.Stop();
  m_subSvcMgr.Stop();
  m_queryAlertMgr.Stop();
  m_watchFilelogth.Stop();
  m_watchThread.Stop();
}

void CMainApp::WakeAcceptLoop() {
  CTcpSock6 wake;
  wake.Open(m_agentInfo.GetIp().c_str(), m_agentInfo.GetHostPort(), CTcpSock6::kDefaultTimeout,
            CTcpSock6::kDefaultBufferSize, CTcpSock6::kDefaultBufferSize);
}

void CMainApp::InitAlerts() {
  m_pAlertMgr->Init(&m_eventMgr);
  m_selfDiagMgr.Init(&m_eventMgr, m_pAlertMgr->GetMsgTab());
}

void CMainApp::FreeShared() {
  // The self-diagnosis items use the alert manager's message table: they stop receiving first.
  SetSelfDiagReceiver(nullptr);
  m_pAlertMgr.reset();
  FreeSelfHealth();
  FreeCipherKeys();
}

// ---- Thread registry ----

// The log-file watch marks itself busy under its registered id.
static_assert(CWatchFilelogth::kThreadId == kThreadIdWatchFileLog);

void CMainApp::RegisterThreads() {
  static const struct {
    int32_t id;
    const char* name;
  } kThreads[] = {
      {kThreadIdMonMgr, "monmgr"},     {kThreadIdQueryMonMgr, "querymonmgr"},
      {kThreadIdEventTh, "eventth"},   {kThreadIdWebTh, "webth"},
      {kThreadIdWatchMgr, "watchmgr"}, {kThreadIdWatchFileLog, "watchfilelogth"},
  };
  static const char* const kMonitors[] = {
      "System_Statistics",
      "Memory_Statistics",
      "Session_Infomation",
      "Tablespace",
      "Memory_Tablespace",
      "Datafile",
      "Lock",
      "Parameter",
      "Query",
      "Replication",
  };
  for (const auto& thread : kThreads) RegisterThread(0, thread.id, thread.name);
  for (int32_t id = 0; id < static_cast<int32_t>(std::size(kMonitors)); ++id) {
    RegisterMonitorName(id, kMonitors[id]);
  }
  RegisterMonitorName(kMonitorIdAll, "MONITOR ALL");
}

void CMainApp::RegisterThread(int32_t instance, int32_t id, const char* name) {
  m_threads.Register(instance, id, name);
}

void CMainApp::RegisterMonitorName(int32_t id, const char* name) { m_monNames.Register(id, name); }

void CMainApp::MarkThreadBusy(int32_t id) { m_threads.MarkBusy(id, time(nullptr)); }

void CMainApp::MarkThreadIdle(int32_t id) { m_threads.MarkIdle(id, time(nullptr)); }

bool CMainApp::GetThreadName(sThreadName& record) const {
  sThreadInfo info;
  if (!m_threads.Get(record.id, &info)) return false;
  velstrncpy(record.name, info.name, sizeof record.name);
  printf("Th Nm => pname:[%s], name:[%s] \n", info.name, record.name);
  return true;
}
