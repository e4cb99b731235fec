// mainapp.h
//
// CMainApp is the agent: the one application object of the process, derived from the service
// frame CSvcApp. It holds the settings (AgentInfo and the AgentSettings it derives), the values
// of the manager's last login reply, the deployment secrets of the key file, the thread registry
// and the live-session count. The layers below see it only through the hosts it implements and
// registers: the monitors as their CMonitorHost (monhost.h), the self-health threads as their
// CHealthHost (healthhost.h), and the manager link through its environment (linkenv.h,
// AppLinkEnv); the self-watch thread is handed its limits at its start. Only the application's
// own sources call GetApp().
//
// Run is the body of the worker process. It loads the resource limits and the settings, learns
// the host identity, writes the command-mode SQL files, prepares the link cipher, starts the
// worker threads in a fixed order, waits for the stop flag, runs StopThreads, joins the threads
// in a fixed order and waits until no session is live, both within kStopSeconds, and only then
// frees what the threads and sessions shared. A thread or session still running at that bound
// is left to the process's exit, which follows at once.
//
// Start order:  m_webMgr, m_monMgr, m_sessMgr, m_udpMgr, m_eventMgr, m_subSvcMgr,
//               m_queryAlertMgr, m_watchFilelogth, CAbnormalTh, m_watchThread
// Join order:   the same, except that m_watchThread is joined before CAbnormalTh.
//
// Threads: the settings are filled before any worker thread starts and only read afterwards. The
// login-reply values, the collection switch and the collection time are single atomic words,
// written by one thread and read by others without a lock. The registry, the name map and the
// live-session count have locks of their own.
//
// Headers of the thread classes must not include this header (only their sources do), since it
// holds those threads by value.
#ifndef VELMAR_SRC_MAINAPP_H_
#define VELMAR_SRC_MAINAPP_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentconfig.h"
#include "agentinfo.h"
#include "alertmgr.h"
#include "evtth.h"
#include "healthhost.h"
#include "keyfile.h"
#include "livecount.h"
#include "monhost.h"
#include "monmgr.h"
#include "queryalertmgr.h"
#include "selfdiagmgr.h"
#include "selfwatch.h"
#include "sockth.h"
#include "subsvcmgr.h"
#include "svcapp.h"
#include "threadreg.h"
#include "udpth.h"
#include "upgraderecv.h"
#include "watchfilelog.h"
#include "webth.h"

// argv[0] of the process, kept by main before the application object is created.
extern const char* g_pszArgv0;

class CMainApp : public CSvcApp, public AgentSettings, public CMonitorHost, public CHealthHost {
 public:
  // Seconds the stop allows, from the stop step's start, for the worker threads to end and the
  // live sessions to close. What still runs then is named in the service log and left to the
  // process's exit (mainapp_stop.cpp).
  static constexpr int kStopSeconds = 7;
  using Deadline = std::chrono::steady_clock::time_point;

  // Creates the application on the first call; later calls return the same object.
  static CMainApp* GetInstance();
  // Deletes the object made by GetInstance (nothing when there is none).
  static void DestroyInstance();
  // Limits core files to 1 KiB (soft and hard): the first step of the program, before the key
  // file or the settings are read, so that no core file can hold a secret.
  static void LimitCoreFile();

  ~CMainApp() override;

  // Service frame slots.
  const OptionEntry* FindOption(const char* option) override;
  // Runs in signal context: notes the signal for the stop log line, then sets the stop flag.
  void OnSignal(int signo) override;
  void Run(int index, int argc, char** argv) override;
  void OnInit(int argc, char** argv) override;
  // Console options (console.cpp): -h, -v, -a, -c, -tdd and -cmd.
  void Usage(int index, int argc, char** argv) override;
  void Version(int index, int argc, char** argv) override;
  void SetAuthInfo(int index, int argc, char** argv);
  void PromptDbConnection(int index, int argc, char** argv);
  void TestModeOption(int index, int argc, char** argv);
  void CollectTestOption(int index, int argc, char** argv);
  // Handlers that the option table does not name (console.cpp): LOCALIP, HOSTPORT and LOCALE
  // from the value after the option, written and saved; Usage when the values do not fit.
  void SetLocalIpOption(int index, int argc, char** argv);
  void SetHostPortOption(int index, int argc, char** argv);
  void SetLocaleOption(int index, int argc, char** argv);

  // The option table; it ends at the row without a handler.
  virtual const OptionEntry* GetOptionTable() const;
  // The first row of table (up to the row without a handler) whose name is not empty and equals
  // option in its first 32 characters; null when none does.
  static const OptionEntry* FindOptionIn(const OptionEntry* table, const char* option);

  // The stop step, run by Run on its own thread once the stop flag is set: wakes the waiting
  // threads, shuts the sockets down (their owner threads close them) and clears every run flag.
  // Frees nothing.
  void StopThreads();

  // The monitor host and the self-health host: the application's settings, managers, flags and
  // registry.
  AgentInfo& GetAgentInfo() override { return m_agentInfo; }
  CSessMgr& GetSessMgr() { return m_sessMgr; }
  CUdpMgr& GetUdpMgr() { return m_udpMgr; }
  CWebMgr& GetWebMgr() { return m_webMgr; }
  CEventMgr& GetEventMgr() { return m_eventMgr; }
  CMonMgr& GetMonMgr() { return m_monMgr; }
  // The alert manager: null before Run creates it and after Run has freed it.
  CAlertMgr* GetAlertMgr() const override { return m_pAlertMgr.get(); }
  CSelfDiagMgr& GetSelfDiagMgr() override { return m_selfDiagMgr; }
  int32_t CollectType() const override { return m_nCollectType; }
  int32_t MaxSess() const override { return m_nMaxSess; }
  int32_t MaxLock() const override { return m_nMaxLock; }
  int32_t GetFirstConf() const override { return m_webMgr.GetFirstConf(); }
  const char* GetWorkDir() const override { return CSvcApp::GetWorkDir(); }
  bool IsRunning() const override { return CSvcApp::IsRunning(); }

  // Deployment secrets from the key file; never logged, printed or stored elsewhere.
  const uint8_t* GetLinkKey() { return GetKeyFile().LinkKey(); }  // 32 bytes
  const std::string& GetLinkHello() { return GetKeyFile().LinkHello(); }
  const std::string& GetLinkBanner() { return GetKeyFile().LinkBanner(); }
  const std::string& GetLinkVersion() { return GetKeyFile().LinkVersion(); }
  const std::string& GetManagerId() { return GetKeyFile().ManagerId(); }
  const std::string& GetManagerPassword() { return GetKeyFile().ManagerPassword(); }

  // Live sessions: accepted manager connections (from accept on), monitor sessions and the
  // log-upload thread. SessionBegin is false once Run has stopped admitting sessions: the caller
  // then drops its connection. SessionEnd is the last thing a counted session does.
  bool SessionBegin() { return m_liveSessions.Begin(); }
  void SessionEnd() { m_liveSessions.End(); }
  int GetSessionCount() const { return m_liveSessions.Count(); }
  // Stops admitting sessions and waits until the count reaches 0 or the deadline passes.
  bool WaitSessionsIdle(Deadline deadline);

  // Thread registry and monitor-name map.
  void RegisterThreads();
  void RegisterThread(int32_t instance, int32_t id, const char* name);
  void RegisterMonitorName(int32_t id, const char* name);
  void MarkThreadBusy(int32_t id) override;
  void MarkThreadIdle(int32_t id);
  // The thread-hang check, run every 5 seconds by the self-abnormal thread (hangcheck.h): a loop
  // unmarked for m_nThreadHangTime seconds, or a clock step back, restarts the worker.
  void CheckThreadHang();
  void CheckThreadHang(int64_t now) override;
  bool GetThreadInfo(int32_t id, sThreadInfo* out) const { return m_threads.Get(id, out); }
  // Copies the registered name of the record's thread id into the record and prints
  // "Th Nm => pname:[<registered name>], name:[<record name>] " to standard output. false, with
  // the record unchanged and nothing printed, for an id that is not registered.
  bool GetThreadName(sThreadName& record) const;
  std::string GetMonitorName(int32_t id) const override { return m_monNames.Get(id); }
  int32_t CollectIdBase() const override { return m_nCollectIdBase; }
  int32_t Lang() const override { return m_nLang.load(); }
  int32_t Gap() const override { return m_nGap.load(); }
  bool ReadAbnormalFile(int* code, char* text, long* time) override {
    return CSvcApp::ReadAbnormalFile(code, text, time);
  }

  // The login reply's language (the other values are the monitor host's switches).
  std::atomic<int32_t> m_nLang{0};  // 0 Korean texts, other English
  int32_t m_nFdLimit = 100;         // descriptor count named in the self-watch texts
  int32_t m_nCollectIdBase = 0;     // lowest collect item id reported as late
  // Runs on Run's thread right after the collector thread has started, before the threads that
  // follow it; empty in the agent. Tests hold the start there.
  std::function<void()> m_fnCollectorStarted;

 protected:
  CMainApp();

 private:
  // Logs why the worker stops.
  void LogStopReason() const;
  bool CheckDatabaseVersion();
  void WaitForStop();
  // A throw-away connection to the agent's own address and HOSTPORT: wakes the accept loop.
  void WakeAcceptLoop();
  // Clears the run flag of every worker thread (after the stop, and again after the joins).
  void ClearRunFlags();
  // Joins the worker threads in join order, each until the deadline; the names of those still
  // running.
  std::vector<const char*> JoinThreadsUntil(Deadline deadline);
  // Logs what still runs at the stop bound and ends the process (status 0) without waiting.
  [[noreturn]] void EndLeavingThreads(const std::vector<const char*>& threads);
  void FreeShared();
  // The self-health threads (mainapp_selfhealth.cpp): the CAbnormalTh instance, created before
  // any thread starts and serving as the database layer's error sink, and the self-watch thread.
  void CreateSelfHealth();
  void StartSelfHealth();
  void FreeSelfHealth();
  // Creates the alert manager and the self-diagnosis items, once the event queues exist.
  void InitAlerts();
  // Console test modes (console.cpp).
  void LoadTestSettings();
  int RunTestMode(int index, int argc, char** argv);
  void RunCollectTest();
  void PrintTestModeUsage() const;
  void PrintDbSettings() const;
  int OpenTestDb(CABMgr& db) const;
  int DbConnectionTest();
  int QueryTest();
  void PidTest();
  // After -a or -c have saved: tells the operator that a running agent must be restarted.
  void NoteRunningAgent();

  // Thread objects and the upgrade receiver, in construction order.
  CSessMgr m_sessMgr;
  CUdpMgr m_udpMgr;
  CWebMgr m_webMgr;
  CEventMgr m_eventMgr;
  CMonMgr m_monMgr;
  CQueryAlertMgr m_queryAlertMgr;
  CSubSvcMgr m_subSvcMgr;
  CUpgradeRecv m_upgrade;  // the receiver of 10008, registered with the dispatcher
  std::unique_ptr<CAlertMgr> m_pAlertMgr;
  CSelfDiagMgr m_selfDiagMgr;
  CWatchFilelogth m_watchFilelogth;
  CThread m_watchThread;            // runs WatchdogThread (selfwatch.h)
  SelfWatchStart m_selfWatchStart;  // what m_watchThread is handed
  AgentInfo m_agentInfo;
  CThreadRegistry m_threads;
  CMonitorNames m_monNames;
  CLiveCount m_liveSessions;
  // The signal that requested the stop; -1 while none did (0: a request from inside the agent).
  std::atomic<int> m_nStopSignal{-1};

  static CMainApp* s_pInstance;
  friend CMainApp* GetApp();
};

// The application object; null before CMainApp::GetInstance and after DestroyInstance.
CMainApp* GetApp();

// The manager link's environment over the application object (linkenv_app.cpp), which the
// application sets as the link's host while it exists.
CLinkEnv& AppLinkEnv();

#endif  // VELMAR_SRC_MAINAPP_H_
