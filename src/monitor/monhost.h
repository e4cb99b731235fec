// monhost.h
//
// CMonitorHost is what the monitor layer needs from the application that runs it: the switches
// of the manager's last login reply, the collection time stamp, the settings record and the
// limits of the settings file, the alert and self-diagnosis managers, the first-configuration
// flag, the stop flag, the thread registry's busy mark and the work directory. The agent's
// application object implements it; a test runs the monitors with a small host of its own.
//
// The process has at most one host. The monitors reach it through MonitorHost(), which is null
// while none is set: code that can run without a host checks for null.
//
// Threads: the switches are single atomic words, written by one thread and read by others
// without a lock; the host is set before the monitors run and cleared after they have stopped.
#ifndef VELMAR_SRC_MONITOR_MONHOST_H_
#define VELMAR_SRC_MONITOR_MONHOST_H_

#include <atomic>
#include <cstdint>

class AgentInfo;
class CAlertMgr;
class CSelfDiagMgr;

class CMonitorHost {
 public:
  CMonitorHost() = default;
  virtual ~CMonitorHost() = default;
  CMonitorHost(const CMonitorHost&) = delete;
  CMonitorHost& operator=(const CMonitorHost&) = delete;

  // The settings record: database login, cycle, trace switch, manager version, host identity.
  virtual AgentInfo& GetAgentInfo() = 0;
  // The alert manager; null while there is none.
  virtual CAlertMgr* GetAlertMgr() const = 0;
  virtual CSelfDiagMgr& GetSelfDiagMgr() = 0;
  // COLLECT_TYPE: 0 database (ODBC), 1 command mode (isql).
  virtual int32_t CollectType() const = 0;
  // MAXSESS and MAXLOCK: the session rows kept and the lock rows sent.
  virtual int32_t MaxSess() const = 0;
  virtual int32_t MaxLock() const = 0;
  // The first-configuration flag: while it is not 0 no collection pass runs.
  virtual int32_t GetFirstConf() const = 0;
  // The work directory, ending in "/".
  virtual const char* GetWorkDir() const = 0;
  // False once the process has been asked to stop.
  virtual bool IsRunning() const = 0;
  // Notes in the thread registry that the loop of thread id is alive.
  virtual void MarkThreadBusy(int32_t id) = 0;

  // Text helpers of the command-mode output parsers.
  // The first character of text that is not white space (isspace).
  static char* LTrim(char* text);
  // Ends text after its last character that is not white space, in place; returns text.
  static char* RTrim(char* text);
  static char* Trim(char* text);
  // True when path's status can be read without following a final link and its size is above 0.
  static bool FileExists(const char* path);

  // Collection switch: 1 while the manager's act value is 1 or 2; written by the collector.
  std::atomic<uint8_t> m_bCollectEnable{0};
  // Time stamp of the current collection pass (local time plus m_nGap).
  std::atomic<int32_t> m_nCollectTime{0};
  // Values of the manager's last login reply.
  std::atomic<int32_t> m_nGap{0};       // manager database time minus local time
  std::atomic<int32_t> m_nAct{1};       // 1 collect and send, 2 collect only, other: no collection
  std::atomic<int32_t> m_nSelf{0};      // self-diagnosis events wanted
  std::atomic<int32_t> m_nTopAlert{0};  // report only the most severe fired definition
  // 1: monitors print their tables to standard error (console test).
  std::atomic<int32_t> m_nConsole{0};
};

// Makes host the one the monitors use; nullptr clears it.
void SetMonitorHost(CMonitorHost* host);
// The host the monitors use; null while none is set.
CMonitorHost* MonitorHost();

#endif  // VELMAR_SRC_MONITOR_MONHOST_H_
