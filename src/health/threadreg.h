// threadreg.h
//
// The thread registry and the monitor-name map of the agent.
//
// CThreadRegistry records, for each long-running worker loop, when it last reported that it is
// alive. A loop marks itself busy (MarkBusy) on its first pass and then whenever more than 30
// seconds have passed since its previous mark; the hang check reads the entries to find loops
// that stopped reporting. CMonitorNames maps collect item ids to the names used in the reports
// about late collections. Each has its own mutex; both are safe to use from any thread.
//
// Times are seconds since the epoch, passed in by the caller so that tests need no clock.
#ifndef VELMAR_SRC_THREADREG_H_
#define VELMAR_SRC_THREADREG_H_

#include <cstdint>
#include <map>
#include <string>

#include "thread.h"

// One entry of the thread registry.
struct sThreadInfo {
  int32_t id = 0;         // thread id (the key)
  int32_t instance = 0;   // instance number
  int32_t active = 0;     // 1 after the first busy mark
  char name[32] = "";     // at most 31 characters
  int64_t busySince = 0;  // time of the last busy mark; 0 = never
  int64_t idleSince = 0;  // time of the last idle mark; 0 = never
};

// A record that names a registered thread: the caller sets id, GetThreadName fills name.
struct sThreadName {
  int32_t id = 0;
  char name[64] = "";
};

// Ids of the registered worker loops.
inline constexpr int32_t kThreadIdWebTh = 3;         // monitor-session starter
inline constexpr int32_t kThreadIdMonMgr = 4;        // collector
inline constexpr int32_t kThreadIdQueryMonMgr = 5;   // user-query alerts
inline constexpr int32_t kThreadIdWatchFileLog = 7;  // log-file watch
inline constexpr int32_t kThreadIdEventTh = 8;       // event thread
inline constexpr int32_t kThreadIdWatchMgr = 9;      // database and service-port watch

// Collect item id of a whole collection pass (the monitor keys are 0 to 9).
inline constexpr int32_t kMonitorIdAll = 31000;

class CThreadRegistry {
 public:
  CThreadRegistry() = default;
  CThreadRegistry(const CThreadRegistry&) = delete;
  CThreadRegistry& operator=(const CThreadRegistry&) = delete;

  // Adds {id, instance, active 0, name cut to 31 characters, 0, 0}; an id already registered
  // keeps its entry.
  void Register(int32_t instance, int32_t id, const char* name);
  // The entry of id gets active 1 and busy-since = now; an unknown id changes nothing.
  void MarkBusy(int32_t id, int64_t now);
  // The entry of id gets active 0 and idle-since = now; an unknown id changes nothing.
  void MarkIdle(int32_t id, int64_t now);
  // A copy of the entry of id; false when none is registered.
  bool Get(int32_t id, sThreadInfo* out) const;
  size_t Size() const;
  void Clear();

  // Runs visit(entries) with the registry lock held (entries in id order); visit may change the
  // entries' fields but must not call back into the registry. Nothing runs when the lock fails.
  template <typename Visit>
  void WithEntries(Visit&& visit) {
    CMutextGuard lock(m_mutThread);
    if (lock.Locked()) visit(m_mapThread);
  }

 private:
  mutable CMutext m_mutThread;
  std::map<int32_t, sThreadInfo> m_mapThread;
};

class CMonitorNames {
 public:
  CMonitorNames() = default;
  CMonitorNames(const CMonitorNames&) = delete;
  CMonitorNames& operator=(const CMonitorNames&) = delete;

  // Adds the pair, the name cut to 31 characters; an id already present keeps its name.
  void Register(int32_t id, const char* name);
  // The name of id; empty when none is registered.
  std::string Get(int32_t id) const;
  size_t Size() const;
  void Clear();

 private:
  mutable CMutext m_mutMonName;
  std::map<int32_t, std::string> m_mapMonName;
};

#endif  // VELMAR_SRC_THREADREG_H_
