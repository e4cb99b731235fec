// queryalertmgr.h
//
// CQueryAlertMgr is the user-query thread (id 5 in the thread registry). Every second, while
// the manager's collection switch is 1 or 2, it copies the item-6 and then the item-7 alert
// definitions and hands each copy whose interval has passed since its last check to the
// user-query monitor (CAltiQuery, key 8 of the collector's database object), which runs the SQL
// and evaluates it. After the pass it closes the connection and drops the monitor's records of
// definitions the manager has removed.
//
// The database connection (DB mode only) is opened on the first query of a pass that runs one,
// so a pass without a due query never logs in, and command mode never opens one. Every run
// ends at the time limit: the smaller of 300 seconds and half the hang time (THREAD_HANGTIME),
// and the thread marks itself busy before each definition, so a blocked query never looks like
// a hung thread.
//
// Time is injectable: the clock (seconds since the epoch) and the one-second sleep.
#ifndef VELMAR_MONITOR_QUERYALERTMGR_H_
#define VELMAR_MONITOR_QUERYALERTMGR_H_

#include <chrono>
#include <cstdint>
#include <vector>

#include "altiquery.h"
#include "thread.h"
#include "watchclock.h"

class CMonMgr;
struct sAlert;

class CQueryAlertMgr : public CThread {
 public:
  static constexpr int32_t kThreadId = 5;
  static constexpr int kBusyMarkSeconds = 30;
  static constexpr int kMaxRunSeconds = 300;

  CQueryAlertMgr() = default;
  ~CQueryAlertMgr() override = default;

  // Finds the user-query monitor through monMgr (database object 0, monitor 8) on every pass and
  // sets the run time limit from the hang time. Returns 0.
  int Init(CMonMgr* monMgr, int32_t hangTimeSeconds);
  // The run time limit of a hang time: the smaller of 300 seconds and half of it, at least 1
  // second.
  static std::chrono::milliseconds TimeLimitFor(int32_t hangTimeSeconds);

  // Checks every due copy; the copies' lastcheck and checktime are written back.
  void RunAlertProcedure(CQueryConnection& db, std::vector<sAlert>& copies);
  // One second of the loop: the item-6 and item-7 copies through RunAlertProcedure, then the
  // connection closed and the records of removed definitions dropped.
  void RunPass(CQueryConnection& db);

  // The clock of the loop and its one-second sleeps (the real one unless a test sets its
  // functions).
  CWatchClock& Clock() { return m_clock; }
  std::chrono::milliseconds GetTimeLimit() const { return m_limit; }
  int GetPassCount() const { return m_nPasses.load(); }

 protected:
  void Run() override;

 private:
  CAltiQuery* QueryMonitor() const;
  bool Running() const;

  CMonMgr* m_pMonMgr = nullptr;
  std::chrono::milliseconds m_limit{std::chrono::seconds(kMaxRunSeconds)};
  CWatchClock m_clock;
  std::atomic<int> m_nPasses{0};
};

#endif  // VELMAR_MONITOR_QUERYALERTMGR_H_
