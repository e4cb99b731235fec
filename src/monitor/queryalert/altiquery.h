// altiquery.h
//
// CAltiQuery is the user-query monitor (key 8 of the monitor set). Alert items 6 and 7 carry
// an SQL text of the manager's user: item 6 compares the query's first result value with the
// definition's text (CAlertMgr::CheckThreshByValType, value type 2), item 7 measures how long
// the query takes. The user-query thread (CQueryAlertMgr) hands every due definition to
// Process; the manager fetches the latest response time of each item-7 definition with request
// 10007 (Send). The collection pass never touches this monitor.
//
// When a definition runs: three gates, each one interval (the definition's cycle) long, so a
// definition runs about once every two of its intervals: the thread's gate on the copy's
// lastcheck (>= cycle), the record's last run here (> cycle) and the copy's checktime (>= cycle,
// the first due pass only records it).
//
// How it runs: in DB mode on the thread's connection (CQueryConnection, opened on the first
// query of a pass) with SQL_ATTR_QUERY_TIMEOUT; in command mode through the isql tool on the
// file "<myid>.sql" (written, run, removed), killed at the same time limit, and only for texts
// that CheckCmdQueryText lets through. The limit is set by the thread (the smaller of 300
// seconds and half the hang time), so that a blocked query never outlasts the hang check.
//
// Outcome of a run (QueryRun): it ran (with or without rows), it did not run (no file, the tool
// did not start, a refused text, no connection, a statement error), or it hit the time limit.
// Item 6 is evaluated only after a run; item 7 after a run with its response time, and at the
// time limit with the limit as its value. A run that did not happen leaves the definition's
// alert state as it is, with a level-2 line that says why.
//
// Locking: the monitor's mutex guards only the query records. The SQL runs and the evaluation
// (which takes the alert manager's item mutex) happen without it, so a 10007 request never
// waits for a running query.
#ifndef VELMAR_MONITOR_ALTIQUERY_H_
#define VELMAR_MONITOR_ALTIQUERY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "abmgr.h"
#include "altiobject.h"
#include "linklist.h"
#include "watchclock.h"

struct sAlert;
class CQueryConnection;

// One definition the monitor has processed.
struct query {
  int32_t item;     // the definition's item (6 or 7)
  int64_t alertid;  // the definition's myid
  float value;      // latest response time in milliseconds (item 7; 0 for item 6)
  int32_t seen;     // set to 1 whenever the definition is processed
  int64_t lastrun;  // time of the latest run (seconds since the epoch); 0 before the first
};

// One result text of a run.
struct sQueryResult {
  char text[1024];
};
using QueryResults = CLinkList<sQueryResult>;

// What became of one run.
enum QueryRun {
  kQueryNotRun = 0,     // nothing ran: see the level-2 line
  kQueryRan = 1,        // the statement ran; the result list holds its values (maybe none)
  kQueryTimedOut = -1,  // the run reached its time limit and was ended
};

class CAltiQuery : public CAltiObject {
 public:
  CAltiQuery();
  ~CAltiQuery() override;

  // Response time 0, query list emptied.
  void Init() override;
  // Empties the query list.
  void Clear() override;
  // Not part of the collection pass.
  void Collect(CABMgr*) override {}
  void Analyze() override {}
  // Request 10007: unless sending is suppressed, one record (alert id int64, response time
  // float) per item-7 query record in list order; then the end frame. Returns 1.
  int Send(InetSocket* sock) override;

  // Finds or adds the definition's record and, when its last run is more than cycle old, runs
  // Check and notes the run's end time. Returns the Check result, or 0 when nothing ran.
  int Process(sAlert* a, CQueryConnection& db);
  // Runs the definition's SQL when its checktime gate allows and evaluates the outcome.
  // 1 after an evaluation that raised or cleared, else 0.
  int Check(sAlert* a, CQueryConnection& db);

  // DB mode: runs sql on db with the time limit and appends the first column of every row.
  int ExcuteQuery(CABMgr* db, const char* sql, QueryResults& results);
  // Command mode: writes sql to file in the command-mode directory, runs isql on it and appends
  // the first value of its result. The caller removes the file.
  int ExcuteQueryCmd(const char* file, const char* sql, QueryResults& results, int64_t myid);
  // Item 6: 1 when a result text met the threshold (evaluated with it), else the result of the
  // clearing evaluation.
  int CompareSQLResult(sAlert* a, QueryResults& results);
  // Item 7: evaluates the response time and stores it in the definition's record.
  int SQLRespTime(sAlert* a, float ms);

  // Mark and sweep of records of definitions that no longer exist.
  void ResetSeen();
  int RemoveUnseen();
  // Keeps only the records of the given definitions; returns how many were removed.
  int KeepOnly(const std::vector<sAlert>& definitions);

  // The monitor's own connection with the thread's settings (nothing in the agent uses it).
  int OpenDb();
  int OpenDbRetry(int count);
  void CloseDb();

  // The clock of the checktime gates and run times (the thread's clock).
  void SetClock(const CWatchClock& clock) { m_clock = clock; }
  // Time limit of every run; 300 seconds at construction.
  void SetTimeLimit(std::chrono::milliseconds limit) { m_limit = limit; }
  std::chrono::milliseconds GetTimeLimit() const { return m_limit; }
  uint32_t GetRespTime() const { return m_nRespTime; }
  // A copy of the query records, in list order.
  std::vector<query> GetRecords();

 private:
  int64_t Now() const { return m_clock.Now(); }
  // The run of one definition in the current mode (DB mode on connection, null when it could
  // not be opened); results filled.
  int RunQuery(const sAlert& a, CABMgr* connection, QueryResults& results);
  int Evaluate(sAlert* a, int ran, QueryResults& results);
  // Stores value in the record of alertid (adding one for item 7 when there is none).
  void StoreValue(int64_t alertid, float value);

  CABMgr m_db;
  std::atomic<uint32_t> m_nRespTime{0};
  CMutext m_queryMutex;  // guards m_queries
  CLinkList<query> m_queries;
  CWatchClock m_clock;
  std::chrono::milliseconds m_limit{std::chrono::seconds(300)};
};

// The user-query thread's connection for one pass: opened on the first Get of the pass, with
// the agent's database settings; a failed open is not tried again before Close.
class CQueryConnection {
 public:
  CQueryConnection() = default;
  virtual ~CQueryConnection() = default;
  CQueryConnection(const CQueryConnection&) = delete;
  CQueryConnection& operator=(const CQueryConnection&) = delete;

  // The open connection, or null when it cannot be opened.
  CABMgr* Get();
  void Close();
  bool IsOpen() const { return m_db.IsOpen(); }
  // Open attempts so far.
  int GetOpenCount() const { return m_nOpens; }

 protected:
  // Connects m_db with the agent's settings; 1 or 0.
  virtual int Open(CABMgr& db);

 private:
  CABMgr m_db;
  bool m_bTried = false;
  int m_nOpens = 0;
};

#endif  // VELMAR_MONITOR_ALTIQUERY_H_
