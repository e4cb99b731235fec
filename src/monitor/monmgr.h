// monmgr.h
//
// CMonMgr is the collector thread (id 4 in the thread registry). It waits until the manager's
// first configuration session has ended, then runs one collection pass per cycle over its
// database object CAltiDBM, which owns the connection and the monitors by key:
//
//   key  monitor      request 10005 sub-code
//   0    CAltiStat    17001   system statistics (history)
//   1    CAltiMemStat 17002   memory statistics by module
//   2    CAltiSess    17003   sessions
//   3    CAltiTs      17004   tablespaces (usage, item 106, self-diagnosis type 5)
//   4    CAltiMemTs   17005   memory tablespaces
//   5    CAltiDf      17006   datafiles
//   6    CAltiLock    17007   locks (at most MAXLOCK rows; items 110 and 117)
//   7    CAltiParam   17008   properties, only when changed (state file altiparam.out)
//   8    CAltiQuery   request 10007: user-query response times (run by CQueryAlertMgr)
//   9    CAltiRep     17009   replication, only status changes (state file altirep.out)
//
// The first pass runs as soon as the gate opens; each later one a cycle after the start of the
// previous pass, or at once when a pass took longer. After each pass the collection switch
// (CMonitorHost::m_bCollectEnable) follows the manager's act value and the cycle is read again from
// AgentInfo; a cycle of 0 or less keeps the old one.
//
// Session threads call RecvConfig (10002) and SendMonitorData (10005, 10007), routed from the
// dispatcher once PlugIntoDispatcher has run.
//
// Time is injectable: the clock (seconds), the one-second sleep and the first-configuration
// flag are functions that tests replace; the pass reports its begin and end to a CCollectWatch
// (the self-abnormal event thread) when one is set.
#ifndef VELMAR_MONITOR_MONMGR_H_
#define VELMAR_MONITOR_MONMGR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

#include "altidatabase.h"
#include "altiobject.h"
#include "linklist.h"
#include "thread.h"
#include "watchclock.h"

class CABMgr;
class CMonMgr;

// One configuration record, in memory and on the wire.
struct sMonConfig {
  int32_t id;
  char name[32];
  char value[64];
};

// Receives the begin and end of the collection pass and of each monitor's work.
class CCollectWatch {
 public:
  virtual ~CCollectWatch() = default;
  virtual void CollectBegin(int32_t item) = 0;
  // limit: the seconds the item may take (the cycle for the whole pass, 0 for a monitor).
  virtual void CollectEnd(int32_t item, int32_t limit) = 0;
};

class CAltiDBM : public CAltiDatabase, public CAltiInstance {
 public:
  static constexpr unsigned kMonitorCount = 10;
  static constexpr unsigned kQueryMonitorKey = 8;
  // Item of the whole pass for the collection watch.
  static constexpr int32_t kPassItem = 31000;

  explicit CAltiDBM(CMonMgr* owner = nullptr);
  ~CAltiDBM() override;

  // Creates the connection object and the monitors, in key order. Returns the last add's result.
  virtual int CreateMonitors();
  // A new monitor of key (the table at the top of this file); null for a key outside it.
  static CAltiObject* NewMonitor(unsigned key);
  // Adds a non-null monitor under key (Init, item id = key); returns the number of monitors.
  int AddMonitor(unsigned key, CAltiObject* monitor);
  void RemoveAll();
  CAltiObject* GetMonitor(unsigned key) const;
  // One collection pass (see the top of this file).
  virtual void Monitor();
  // The database version into buffer (size bytes). In command mode a missing file keeps the
  // buffer's text.
  static int GetVersion(CABMgr* db, char* buffer, size_t size);
  // Answers one data request (10005 with its sub-code, or 10007); returns 0.
  int SendData(InetSocket* sock, int32_t code);

  void SetCollectWatch(CCollectWatch* watch) { m_pWatch = watch; }
  const char* GetVersionText() const { return m_szVersion; }

 private:
  void CollectMonitor(unsigned key, CAltiObject* monitor);
  // The start-up check's version statement on an open connection.
  static void ReadDbVersion(CABMgr& db, char* text, int size);

  int32_t m_nCycle;
  CABMgr* m_pDb = nullptr;
  CMonMgr* m_pOwner;
  char m_szVersion[128] = {};
  std::map<unsigned, CAltiObject*> m_monitors;
  CCollectWatch* m_pWatch = nullptr;
};

class CMonMgr : public CThread {
 public:
  static constexpr int32_t kThreadId = 4;
  static constexpr int kInitialCycle = 300;
  static constexpr int kBusyMarkSeconds = 30;

  using FirstConf = std::function<int32_t()>;

  CMonMgr();
  ~CMonMgr() override;

  void CreateDBM();
  // Adds a non-null database object under key (after CreateMonitors); the number of entries.
  int AddDBM(int key, CAltiDBM* dbm);
  void RemoveAll();
  CAltiDBM* GetDBM(int key) const;

  // 10005 and 10007: every database object answers; 2 when there is none.
  int SendMonitorData(InetSocket* sock, int32_t code);
  // 10002: reads configuration records until a header other than code 1; returns that code.
  int RecvConfig(InetSocket* sock);
  // Applies one record; 1 when a setting changed.
  int SetConfig(const sMonConfig& record);

  // The first-configuration flag, the monitor host's GetFirstConf unless replaced;
  // while it is not 0 no pass runs.
  void SetFirstConfSource(FirstConf source) { m_firstConf = std::move(source); }
  // The clock of the loop and its one-second sleeps (the real one unless a test sets its
  // functions).
  CWatchClock& Clock() { return m_clock; }
  // Applies to the database objects added later, and to the present ones.
  void SetCollectWatch(CCollectWatch* watch);

  // Routes the dispatcher's 10002, 10005 and 10007 to this object; the destructor unplugs.
  void PlugIntoDispatcher();

  int GetCycle() const { return m_nCycle.load(); }
  int GetPassCount() const { return m_nPasses.load(); }
  // The records of the last configuration message.
  int GetConfigCount();

 protected:
  void Run() override;

 private:
  // Ends the routing of PlugIntoDispatcher when it names this object.
  void Unplug();
  bool Running() const;
  void WaitFirstConf();
  void RunPass();

  CMutext m_mutex;  // guards m_configs
  std::map<int, CAltiDBM*> m_dbms;
  CLinkList<sMonConfig> m_configs;
  std::atomic<int> m_nCycle{kInitialCycle};
  std::atomic<int> m_nPasses{0};
  FirstConf m_firstConf;
  CWatchClock m_clock;
  CCollectWatch* m_pWatch = nullptr;
};

// The dispatcher's handler of 10002, 10005 and 10007: runs the request on the CMonMgr that
// PlugIntoDispatcher routed to; false, with nothing read or sent, while none is plugged in.
bool ServeCollectorRequest(InetSocket& session, int32_t code);

#endif  // VELMAR_MONITOR_MONMGR_H_
