// altilock.h
//
// CAltiLock is the lock monitor (key 6 of the monitor set): one row per transaction that holds
// locks, with the transaction it waits for, its first update time, the log file of its first
// undo record and its current statement (or "REMOTE TX_ID <id>" for a transaction that came
// through replication). The database lists one row per lock; the first row of a transaction in
// the statement's order is kept, and the rows are kept in ascending transaction id, so the
// MAXLOCK rows that a data request gets are those of the lowest ids.
//
// The lock time (database time minus first update time, 0 without an update or when the
// database clock is not past it) feeds the longest-lock alert (item 117); the row count feeds
// the lock-count alert (item 110). Both are evaluated with the clear flag set when there is no
// lock at all.
//
// Database time: the database's statement turns its local clock into seconds since 1970 by
// subtracting nine hours, which is right only for a clock nine hours ahead of UTC. The agent
// runs on the database host, so it adds back 32400 seconds less the host's UTC offset at the
// time of the pass: at UTC+9 the value stays as read. When no time can be read, the local
// clock stands in. The clock comes from an AlertEnv (the system clock unless SetEnv replaced
// it).
#ifndef VELMAR_MONITOR_ALTILOCK_H_
#define VELMAR_MONITOR_ALTILOCK_H_

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "alertmgr.h"
#include "altiobject.h"

struct sAltiLock {
  int64_t txId;          // 1 transaction id; one row per id
  int64_t blockTxId;     // 2 the transaction it waits for; 0 for none
  uint32_t firstUpdate;  // 3 first update time (database clock); 0 without an update
  int64_t logFileNo;     // 4 log file of the first undo record; -1 (DB) or 0 (command) for none
  char statement[1024];  // 5 current statement, or "REMOTE TX_ID <id>"
  int32_t collectTime;   // 6 collection time of the pass
  uint32_t lockTime;     // 7 seconds the locks are held; not sent
};

class CAltiLock : public CAltiListObject<sAltiLock> {
 public:
  // The database-time statement of DB mode.
  static constexpr const char* kDbTimeQuery =
      "select trunc(sysdate - to_date('19700101', 'yyyymmdd')) * 60 * 60 * 24 - (9 * 60 * 60) "
      "+ to_char(sysdate,'sssss') unixtime from dual";
  // The lock statement of DB mode (one row per lock, by transaction, statement and first
  // update time, latest first).
  static constexpr const char* kLockQuery =
      "SELECT  TX.ID TX_ID,         LW.WAIT_FOR_TRANS_ID,         DECODE(TX.FIRST_UPD"
      "ATE_TIME, 0, 0, TX.FIRST_UPDATE_TIME ) FIRST_UPDATE_TIME,         DECODE(TX.FI"
      "RST_UNDO_NEXT_LSN_FILENO, -1, -1, TX.FIRST_UNDO_NEXT_LSN_FILENO) 'LOGFILE#',  "
      "       DECODE(TX.LOG_TYPE, 0, SUBSTR(ST.QUERY, 1, 1022), 'REMOTE TX_ID '||REMO"
      "TE_TID) CURRENT_QUERY FROM      V$TRANSACTION TX,         V$LOCK L         LEF"
      "T OUTER JOIN         (           SELECT ST.SESSION_ID, ST.ID, ST.TX_ID, ST.QUE"
      "RY           FROM   V$STATEMENT ST,                  V$SESSION SS           WH"
      "ERE  SS.ID = ST.SESSION_ID                  AND SS.CURRENT_STMT_ID = ST.ID    "
      "     ) ST ON L.TRANS_ID = ST.TX_ID          LEFT OUTER JOIN          V$REPRECE"
      "IVER_TRANSTBL RT ON L.TRANS_ID = RT.LOCAL_TID          LEFT OUTER JOIN        "
      "  V$REPRECEIVER RR ON RT.REP_NAME = RR.REP_NAME          LEFT OUTER JOIN      "
      "    V$LOCK_WAIT LW ON L.TRANS_ID = LW.TRANS_ID WHERE    TX.ID = L.TRANS_ID AND"
      " TX.STATUS != 6 ORDER BY TX.ID, ST.ID, TX.FIRST_UPDATE_TIME DESC ";
  // The UTC offset that the database-time statement takes for granted.
  static constexpr int32_t kStatementUtcOffset = 9 * 60 * 60;

  CAltiLock();
  ~CAltiLock() override;

  void CheckAlert(int flag) override;
  // At most MAXLOCK rows, the lowest transaction ids.
  int Send(InetSocket* sock) override;

  // CheckAlert with the given alert manager (the host's in the pass; nothing without one).
  void CheckAlertWith(CAlertMgr* alerts);
  // Evaluates the copies of item 110 or 117 against the snapshot; the last evaluation's
  // result, 0 when there was none (also for any other item).
  int CheckEachAlert(CAlertMgr& alerts, std::vector<sAlert>& copies, int item);

  // The clock of the pass; nullptr: the system clock. env must outlive its use.
  void SetEnv(const AlertEnv* env) { m_pEnv = env; }

  // The database time of a value the time statement gave, read at the pass's clock: value plus
  // 32400 less the host's UTC offset then.
  uint32_t CorrectDbTime(uint32_t value) const;

  // The row handling of both modes: starts a pass's rows with the database time, takes one
  // fetched row (its lock time computed, collection time stamped; kept only when its
  // transaction has no row yet), and ends the pass by moving the rows, in ascending
  // transaction id, to the current list.
  void BeginRows(uint32_t dbTime);
  void AddRow(const sAltiLock& fetched);
  void EndRows();

  uint32_t DbTime() const { return m_nDbTime; }
  int CurrentIndex() const { return m_nIndex; }
  // Copies of the snapshot rows, in list order.
  std::vector<sAltiLock> SnapshotRows();

 protected:
  void CollectFromDb(CABMgr* db) override;
  void CollectFromCommand() override;
  void PutRow(InetSocket& sock, const sAltiLock& row) override;
  void PrintRow(const char* file, const sAltiLock& row) override;

  // The DB-mode lock statement: kLockQuery. The seam of the tests, whose database cannot run
  // the statement's single-quoted column alias.
  virtual const char* LockStatement() const { return kLockQuery; }

 private:
  // The rows of the lock statement on db, each zeroed before its fetch, handed to AddRow.
  void FetchLockRows(CABMgr* db);
  // The database time of DB mode: the corrected statement value, or the local clock.
  uint32_t ReadDbTime(CABMgr* db);
  // Without a value: the local clock, with the error line.
  uint32_t LocalDbTime() const;
  const AlertEnv& Env() const;

  std::map<int64_t, sAltiLock> m_pending;  // the rows of the running collection
  uint32_t m_nDbTime = 0;
  const AlertEnv* m_pEnv = nullptr;
};

#endif  // VELMAR_MONITOR_ALTILOCK_H_
