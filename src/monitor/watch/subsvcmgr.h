// subsvcmgr.h
//
// CSubSvcMgr is the watch thread of the two alert items no collection pass covers (id 9 in the
// thread registry, "watchmgr"):
//
//   item 3  the database cannot be reached: a fresh connection (DB mode) or a run of the check
//           file "velmar_dbchk.sql" through isql (command mode), every CYCLE_DBCHECK seconds;
//   item 4  a service port does not accept connections: a TCP connect, up to three tries 2 and
//           4 seconds apart, every CYCLE_WATCH seconds.
//
// Each definition of the item is checked on a copy (CAlertMgr::GetAlertItems) and evaluated with
// CAlertMgr::AlertCheckByItem, value 1 for down and 0 for up, raised at once (kOccurNow). When
// the manager sent no item-3 definition and its self-diagnosis switch is on, the database check
// still runs once per cycle and feeds the self-diagnosis item of mytype 3.
//
// The thread starts checking 30 seconds after it starts. Every wait (the start wait, the pauses
// between tries, the one-second loop) goes through a CWatchClock and is cut short by a stop; a
// connect in progress is given up as well. The stop is tested before every definition and every
// try, and the thread marks itself busy between them, so a pass over many unreachable ports
// neither delays a stop nor looks like a hung thread. A check cut short by a stop is not
// evaluated: the agent's own stop never raises an alert.
//
// A port number outside 1 to 65535 (or not a number) is not tested: a level-2 line, no event.
//
// Logging: "agent_watch.log" with the tag "WATCH" unless a line names another; the open and close
// lines of the thread also go to the service log.
#ifndef VELMAR_MONITOR_SUBSVCMGR_H_
#define VELMAR_MONITOR_SUBSVCMGR_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "alertmgr.h"
#include "thread.h"
#include "watchclock.h"

inline constexpr char kWatchMgrLog[] = "agent_watch.log";
// The command-mode check file of the database watch.
inline constexpr char kDbCheckFile[] = "velmar_dbchk.sql";

class CSubSvcMgr : public CThread {
 public:
  static constexpr int32_t kThreadId = 9;
  static constexpr int kStartWaitSeconds = 30;
  static constexpr int kBusyMarkSeconds = 30;
  static constexpr int kConnectTimeout = 15;
  static constexpr int kPortTries = 3;
  static constexpr int kDefaultPort = 1521;
  static constexpr int kSockBufferSize = 8196;

  CSubSvcMgr() = default;
  ~CSubSvcMgr() override = default;

  // Takes CYCLE_WATCH and CYCLE_DBCHECK in seconds (0: a check on every pass of the one-second
  // loop). Returns 0.
  int Init(int cycleWatch, int cycleDbCheck);
  // The clock of every wait (the real one unless a test sets its functions).
  CWatchClock& Clock() { return m_clock; }
  // Seconds one connect try may take (15 unless set).
  void SetConnectTimeout(int seconds) { m_nConnectTimeout = seconds; }

  // Checks every definition of item 3 or 4; the result of CheckEachAlert.
  virtual int CheckByType(int item);
  // Checks the copies of item in order (see the top of this file). The result of the last
  // check; for item 3 with the self-diagnosis post, the database result (1 down).
  int CheckEachAlert(std::vector<sAlert>& copies, int item);
  // 1 when the database is down, 0 when it is up.
  int CheckDbConnect();
  // The database test: DB mode 1 connected, 0 not; command mode the number the check file
  // printed (0 when none).
  virtual int IsDBMSDown();
  // Tests the port of an item-4 copy and evaluates it; the evaluation's result, 0 when the port
  // was not tested or the check was cut short by a stop.
  int CheckService(sAlert& copy);
  // 1 when a TCP connection to host:port could be made, 0 when every try failed, -1 when a stop
  // cut the check short.
  int CheckServerPort(const char* host, int port);
  // The port an item-4 copy names: num1 cut to an integer when above 0, else hostPort; 1521 when
  // that is 0. 0 when num1 is not a number or the port lies outside 1 to 65535.
  static int PortOfDefinition(const sAlert& copy, int hostPort);

  // Without callers in the agent: the database-service variant of CheckService.
  int CheckDbService(sAlert& copy);
  int TestDbService(const sAlert& copy);

  int GetDbCon() const { return m_bDbCon.load(); }
  int GetDbSvc() const { return m_bDbSvc.load(); }
  int GetDbDown() const { return m_bDbDown.load(); }

 protected:
  void Run() override;
  // One connect try: the result of CTcpSock6::Open (> 0 connected, and closed again).
  virtual int OpenPort(const char* host, int port);
  // The agent and this thread both run.
  bool Running() const;
  void MarkBusy() const;
  const CWatchClock& Clock() const { return m_clock; }

 private:
  int CheckCommandMode();
  // The host a port is tested on: DBHOST, else LOCALIP, else the detected address.
  static std::string ServiceHost();
  void PostSelfDiag(int result);

  std::atomic<int> m_bDbCon{1};
  std::atomic<int> m_bDbSvc{1};
  std::atomic<int> m_bDbDown{1};
  int m_nCycleWatch = 60;
  int m_nCycleDbCheck = 60;
  int m_nConnectTimeout = kConnectTimeout;
  CWatchClock m_clock;
};

#endif  // VELMAR_MONITOR_SUBSVCMGR_H_
