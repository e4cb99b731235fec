// altistat.h
//
// CAltiStat is the system statistics monitor (key 0 of the monitor set). Every pass it reads
// the cumulative counters of v$sysstat, the session count per task state, the active-session
// count and the database's up time, and measures the CPU and memory use of the database's
// processes. The counters become differences against the previous collection (field 1,
// "logon current", stays the raw value); the first collection after Init carries the raw
// counters and a hit ratio of 0.
//
// The manager never gets the snapshot: Analyze pushes each record into a process-wide history
// ring of 24 slots (at most 23 records, the oldest dropped first) when the manager's version
// is at least 6.2 and collection is switched on, and Send drains the ring, oldest first,
// followed by the end frame. With act 2 the ring is left untouched and only the end frame goes.
//
// The process table is kept from one pass to the next, so the CPU figure is a rate over the
// cycle; Clear empties it together with the history and the records.
#ifndef VELMAR_MONITOR_ALTISTAT_H_
#define VELMAR_MONITOR_ALTISTAT_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "alertmgr.h"
#include "altiobject.h"
#include "proclist.h"
#include "ringqueue.h"

// Counters of one statistics record, in wire order (fields 1 to 33).
inline constexpr int kStatCounters = 33;
// Session counts per task state (fields 36 to 41).
inline constexpr int kStatTaskStates = 6;

struct sAltiStat {
  int64_t counter[kStatCounters];       // 1..33; counter[0] is "logon current"
  float cpu;                            // 34: percent, database processes
  float mem;                            // 35: percent, database processes
  uint32_t taskState[kStatTaskStates];  // 36..41: WAITING .. UNKNOWN
  float hitRatio;                       // 42: buffer hit ratio, percent
  uint32_t activeSessions;              // 43: not sent
  uint32_t collectTime;                 // 44
};

// Index of the counter whose v$sysstat name equals name exactly; -1 for an unknown name.
int StatCounterIndex(const char* name);
// The v$sysstat name of counter index (0 to 32).
const char* StatCounterName(int index);
// Index of the task state whose text equals state exactly; -1 for any other state.
int StatTaskStateIndex(const char* state);

// The process-wide statistics history: 24 slots, at most 23 records.
CRingQueue<sAltiStat>& StatHistory();

class CAltiStat : public CAltiObject {
 public:
  static constexpr int kHistorySlots = 24;
  static constexpr float kMinHistoryVersion = 6.2f;
  // Alert item of the session count.
  static constexpr int kSessionAlertItem = 103;
  // The DB-mode statements, in the order a collection runs them.
  static constexpr const char* kSysstatQuery = "SELECT name, value FROM v$sysstat ";
  static constexpr const char* kTaskStateQuery =
      "SELECT task_state, count(task_state) FROM v$session GROUP BY task_state ";
  static constexpr const char* kActiveSessionQuery =
      "SELECT count(*) as active_count FROM v$session where ACTIVE_FLAG = 1";
  static constexpr const char* kUptimeQuery = "SELECT working_time_sec FROM v$instance ";

  CAltiStat();
  ~CAltiStat() override;

  void Init() override;
  void Clear() override;
  void Collect(CABMgr* db) override;
  void Analyze() override;
  void CheckAlert(int flag) override;
  int Send(InetSocket* sock) override;

  // Stores value in the counter named name of record; 1, or 0 for an unknown name.
  static int SetStatValue(const char* name, int64_t value, sAltiStat& record);
  // Hit ratio from the record's cumulative reads and gets, then the counters 2..33 become
  // differences against the previous raw record.
  void CalcDelta(sAltiStat& record);
  // CPU (over the CPU count) and memory percent of the processes whose command line contains
  // "altibase"; both 0 when none does.
  void GetDbmsCpuMem(float* cpu, float* mem);

  // A second way of measuring the database's processes, which the pass does not use: walks the
  // numeric entries of /proc, reads each one's stat file (three attempts, pause between them),
  // and keeps the processes whose short name contains "altibase", logging each to
  // "cpuusage.log". A process's CPU is its user and system ticks (100 a second) over the
  // seconds since it started, capped at 99.9; its memory is its resident pages against
  // MemTotal. Several matches are averaged. Returns the number of matches; with none, cpu and
  // mem are 0.
  static int SampleDbmsProcs(float* cpu, float* mem, const std::function<void()>& pause);
  static int SampleDbmsProcs(float* cpu, float* mem);  // pausing one second
  // The kernel's clock rate (ticks a second) estimated from the CPU times of /proc/stat and the
  // up time of /proc/uptime, rounded to the nearest usual rate; 0 when they cannot be read.
  static int EstimateClockRate();
  // The usual rate nearest to a measured rate.
  static int NearestClockRate(double measured);
  void PrintStatus(const char* file, int index);

  // Evaluates the copies of the session-count definitions on the record of this pass: num1 0
  // against the sum of the task-state counts, num1 1 against the active sessions. Returns the
  // last evaluation's result.
  int CheckEachAlert(CAlertMgr& alerts, std::vector<sAlert>& copies);

  // The record of this pass once Analyze has run (the snapshot side of the double buffer).
  const sAltiStat& Snapshot() const { return m_record[1 - m_nIndex]; }
  const sAltiStat& Current() const { return m_record[m_nIndex]; }

 private:
  void CollectFromDb(CABMgr* db, sAltiStat& work);
  bool CollectFromCommand(sAltiStat& work);
  void FinishCollection(sAltiStat& work);

  sAltiStat m_record[2] = {};
  sAltiStat m_previous = {};  // cumulative counters of the last collection
  int64_t m_tLast = 0;
  bool m_bFirst = true;
  ProcList m_procs;
};

#endif  // VELMAR_MONITOR_ALTISTAT_H_
