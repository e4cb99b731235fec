// abnormalth.h
//
// CAbnormalTh reports the agent's own troubles to the manager as self-abnormal events:
//
//   12101  the previous worker crashed (the watchdog's record), with the collect items that
//          were running
//   12102  the previous worker was restarted for resource overuse (the self-watch's record)
//   12103  a database query failed            (the database layer, through AddDbAbnormal)
//   12104  a collection pass took longer than the cycle (timed here for the collector)
//   12105  the previous worker was restarted because a thread hung (the hang check's record)
//   12106  the database connection failed     (the database layer, through AddDbAbnormal)
//
// At most one event per type is pending; a newer one replaces it. The manager pulls them with
// request 10033 sub-code 30001 (OnRequest), which empties the pending set. Messages are in
// Korean (EUC-KR) while the manager's language value m_nLang is 0, else in English; texts are cut
// to their fields on a character boundary.
//
// The thread turns the previous worker's restart reason (the abnormal-exit file and the collect
// item file) into events once at its start, and then runs the thread-hang check every 5 seconds
// until the application stops.
//
// The collector calls CollectBegin before each collect item and before the whole pass (item
// 31000) and CollectEnd after them; the lines of the running items are kept in the collect item
// file "collectitem.ab" in the work directory.
//
// Locks: the collect lock guards the timing map and the collect item file; the self-abnormal
// lock guards the pending events. Order: collect lock -> monitor-name lock -> timing registry ->
// logger; the self-abnormal lock is never held with another of them. Every public operation is
// safe from any thread.
//
// The one instance is created by CMainApp::Run before any thread that reports to it starts and
// deleted after the joins. What it needs from the application (identity, names, login values,
// the restart record, the hang check) it reads through the self-health host (healthhost.h).
// Log lines go to "abnormalth.log".
#ifndef VELMAR_SRC_ABNORMALTH_H_
#define VELMAR_SRC_ABNORMALTH_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "abnormaltext.h"
#include "collectitem.h"
#include "dberror.h"
#include "functime.h"
#include "selfclock.h"
#include "thread.h"

class InetSocket;

// Sub-code of request 10033 (DBMSMSG_ABNORMAL) that pulls the pending events.
inline constexpr int DBMSMSG_ABNORMAL_LIST = 30001;

// One self-abnormal event.
struct sAbnormal {
  int64_t dbid;
  uint32_t time;  // local time of creation; the manager's clock gap is added when sent
  int64_t type;
  char ip[64];
  char host[256];
  char message[512];
  char item[256];
  char detail[4096];
  int32_t delay;  // 12104: seconds over the cycle
  int32_t cycle;  // 12104: the cycle in seconds
};

class CAbnormalTh : public CThread, public CDbErrorSink {
 public:
  // Item id of a whole collection pass.
  static constexpr int32_t kCollectAll = 31000;
  // Ids of console work threads: "CONSOL WORKTH <n>".
  static constexpr int32_t kConsoleFirst = 30000;
  static constexpr int32_t kConsoleLast = 30999;
  // Highest id of an item that can be named as the late one.
  static constexpr int32_t kCollectIdLast = 29999;

  // Creates the one instance on the first call and returns it.
  static CAbnormalTh* CreateInstance();
  // Deletes the instance; GetAbnormalTh is null afterwards.
  static void DeleteInstance();

  ~CAbnormalTh() override;

  // Instance number n: files "abnormalth_<n>.log" and "collectitem_<n>.ab".
  void SetInstNo(int32_t n);
  // Replaces the clock (before the thread starts).
  void SetClock(SelfClock clock);

  // The collector's timing of one collect item (or of the pass, kCollectAll). CollectEnd of
  // the pass with cycle > 0 raises 12104 when the pass took longer than cycle seconds.
  void CollectBegin(int32_t id);
  void CollectEnd(int32_t id, int32_t cycle);

  // The database layer's report: 12103 or 12106; other types are logged and dropped.
  void AddDbAbnormal(int type, int extra, const char* text, const char* detail) override;

  // Makes an event (time now, identity of the agent, the message in the current language)
  // and keeps it as the pending event of its type. elapsedMs and cycle are for 12104.
  void AddSelfAbnormal(int64_t type, const char* item, const char* text, const char* detail,
                       int64_t elapsedMs, int32_t cycle);

  // Request 10033 on a session: sub-code 30001 sends the pending events; any other sub-code is
  // answered 16. Returns 1.
  int OnRequest(InetSocket* sock);
  // Sends every pending event as a record (code 1) and then the end (code 5). When a send
  // fails, the events not yet sent become pending again unless a newer event of the same type
  // has arrived meanwhile. The number of events sent, or -1 after a failure.
  int SelfAbnormalSockSend(InetSocket* sock);

  // The previous worker's restart reason as an event (once, at the thread's start).
  void CheckRestartReason();
  // Names of the items in the collect item file (id at least the base, not the pass), joined
  // with ","; the file is removed.
  std::string ReadCollectItems();

  // The name of a collect item (at most size - 1 characters).
  static void GetItemName(int32_t id, char* buffer, size_t size);

  // Copies of the state, for inspection.
  size_t PendingCount() const;
  bool GetPending(int64_t type, sAbnormal* out) const;
  size_t CollectCount() const;
  const std::string& LogFileName() const { return m_strLogFile; }
  const std::string& CollectFileName() const { return m_collectFile.Path(); }

 protected:
  CAbnormalTh();
  void Run() override;

 private:
  struct CollectEntry {
    int64_t elapsedMs = 0;
    int64_t beginMs = 0;
    std::unique_ptr<CFuncTime> probe;
  };

  // The late item of a pass that took totalMs with the given cycle: its id and elapsed time.
  bool FindLateItem(int32_t* id, int64_t* elapsedMs);
  // Puts back the events not sent, keeping a newer pending event of the same type.
  void Restore(const std::map<int64_t, sAbnormal>& unsent);

  int32_t m_nInstNo = 0;
  std::string m_strLogFile = "abnormalth.log";
  CCollectItemFile m_collectFile{"collectitem.ab"};
  SelfClock m_clock = SelfClock::System();

  mutable CMutext m_mutCollect;
  std::map<int32_t, CollectEntry> m_mapCollectList;
  mutable CMutext m_mutSelfAbnormal;
  std::map<int64_t, sAbnormal> m_mapSelfAbnormal;

  static std::atomic<CAbnormalTh*> s_pInstance;
  friend CAbnormalTh* GetAbnormalTh();
};

// The instance; null before CreateInstance and after DeleteInstance.
CAbnormalTh* GetAbnormalTh();

#endif  // VELMAR_SRC_ABNORMALTH_H_
