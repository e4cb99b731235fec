// alertmgr.h
//
// CAlertMgr is the alert manager: it keeps the alert definitions the manager sends with request
// 10003 and evaluates every measured value against them. It has no thread of its own; the
// checking threads (collector, database and service watch, user queries, log-file watch) and the
// session thread that receives a list all work through it.
//
// The store maps a definition id (myid) to an sAlert: the manager's fields and the runtime state
// the agent adds (hit count, first and latest hit, read offset, check times). A new list
// replaces the store whole; a definition that stays in the list keeps its runtime state.
// Checking threads never hold pointers into the store: they copy definitions with
// GetAlertItems, evaluate the copy with AlertCheckByItem (which works on the stored record under
// the item mutex) and write back the fields UpdateAlertItem names.
//
// An evaluation that raises or clears an alert builds an sEvent and hands it to the event sink,
// while it holds the item mutex. Lock order: item mutex, then the sink's queue lock, then the
// logger. The message table is loaded by Init and only read afterwards.
//
// What the evaluation reads from outside (the clock, the local calendar, the manager's
// most-severe-only switch and version) comes through an AlertEnv, so that tests can set it.
#ifndef VELMAR_MONITOR_ALERTMGR_H_
#define VELMAR_MONITOR_ALERTMGR_H_

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "alertevent.h"
#include "msgtbl.h"
#include "thread.h"

class InetSocket;

// Item codes of the definitions.
inline constexpr uint32_t kAlertDbDown = 3;        // database connection down
inline constexpr uint32_t kAlertPortDown = 4;      // service port down
inline constexpr uint32_t kAlertLogText = 5;       // a search text found in a log file
inline constexpr uint32_t kAlertQueryValue = 6;    // result of a user query
inline constexpr uint32_t kAlertQueryTime = 7;     // response time of a user query
inline constexpr uint32_t kAlertSessions = 103;    // session count
inline constexpr uint32_t kAlertTablespace = 106;  // tablespace usage in percent
inline constexpr uint32_t kAlertLockCount = 110;   // lock count
inline constexpr uint32_t kAlertLockTime = 117;    // longest lock time

// File of the monitors' evaluation trace lines.
inline constexpr char kAlertCheckLog[] = "alertcheck.log";

// Types of the value handed to the evaluation.
inline constexpr int kValueFloat = 1;
inline constexpr int kValueText = 2;
inline constexpr int kValueInt = 3;
inline constexpr int kValueDouble = 4;

// sAlert::occur on a checking thread's copy.
inline constexpr int32_t kOccurTop = 1;   // fired under the most-severe-only switch
inline constexpr int32_t kOccurNow = 10;  // raise at once whatever the switch says

// altopt bit 7: the definition is switched off.
inline constexpr uint32_t kAlertOptOff = 0x80;

// One alert definition with its runtime state. A new record is all zeros (sAlert a{}).
struct sAlert {
  int64_t myid;         // definition id; key of the store
  uint32_t item;        // item code
  char name[256];       // copied into every event
  uint32_t severe;      // severity a raised alert carries
  uint32_t alert;       // 0 not raised; severe while raised
  uint32_t alertstate;  // from the manager; non-zero also counts as raised
  uint32_t cycle;       // items 6 and 7: check interval in seconds
  float thr;            // threshold
  uint32_t compare;     // numbers: 0, 3 value >= thr; 1, 4 value <= thr; texts: 0 differ, 1 equal
  char str1[512];       // item 5: watched file; items 6, 7: SQL (else in str7)
  char str2[256];       // item 5: search texts; item 6: compared text; item 106: tablespace name
  char str3[256];
  float num1;  // 103: 0 all, 1 active sessions; 4: port; 3, 4: shown threshold; 6: compare mode;
               // 106: sub-value threshold
  float num2;  // 106: tablespace id (negative: by str2)
  float num3;  // 106: non-zero makes num4 the sub-value's compare code; GetAlertItems filter
  char str4[256];
  char str5[256];
  char str6[256];
  float num4;  // 106: compare code of the sub-value
  float num5;  // integer part non-zero: count AND duration; 0: count OR duration
  float num6;
  int32_t starthour;  // daily window, first hour
  int32_t endhour;    // daily window, last hour (inclusive); below starthour: past midnight
  uint32_t altopt;    // bits 0-6: weekdays (0 Sunday); bit 7: switched off
  uint32_t count;     // consecutive hits needed; 0 not used
  uint32_t dur;       // seconds from first to latest hit needed; 0 not used
  char str7[4000];    // long SQL of items 6 and 7
  char str8[4000];
  int64_t checktime;   // runtime: items 6, 7 first check; item 5 latest scan
  int64_t readoffset;  // runtime: item 5 read offset; -1 decided by the next scan
  uint32_t hitcount;   // runtime: consecutive hits
  uint32_t firsthit;   // runtime: time of the first consecutive hit
  uint32_t lasthit;    // runtime: time of the latest hit
  int64_t lastcheck;   // runtime: latest check of a user-query item
  int32_t occur;       // copy only: 0, kOccurTop or kOccurNow
  float fvalue;        // copy only: float value slot
  int32_t nvalue;      // copy only: integer value slot
  int32_t nsubvalue;   // copy only: integer sub-value slot
};

// The clock and the manager's login values as the evaluation reads them. The defaults are the
// system clock, the local calendar, and the monitor host's values of the last login reply (the
// switch off and version 0 while there is no host).
class AlertEnv {
 public:
  virtual ~AlertEnv() = default;
  // Seconds since the epoch.
  virtual int64_t Now() const;
  // The local calendar time of when.
  virtual void LocalTime(int64_t when, tm* out) const;
  // The most-severe-only switch (1 on): CMonitorHost::m_nTopAlert.
  virtual int32_t TopAlert() const;
  // The manager's version number: AgentInfo::GetManagerVersion.
  virtual float ManagerVersion() const;
};

class CAlertMgr {
 public:
  CAlertMgr();
  virtual ~CAlertMgr();
  CAlertMgr(const CAlertMgr&) = delete;
  CAlertMgr& operator=(const CAlertMgr&) = delete;

  // Keeps the event sink and the environment (nullptr: the defaults of AlertEnv), creates and
  // loads the message table. Both must outlive this object's use. Returns 0.
  int Init(AlertEventSink* events, const AlertEnv* env = nullptr);
  // Empties the store (without the mutex) and deletes the message table.
  void Clear();

  // Reads a definition list from sock, positioned just after the request header of 10003, up to
  // the first message whose code is not 1, and replaces the store with it. No reply.
  void RecvAlertItem(InetSocket& sock);
  // Replaces the store with the received list (in arrival order) and carries the runtime state
  // of every definition that stays over: the second half of RecvAlertItem.
  void ReplaceAlertItems(std::vector<sAlert>&& received);
  // Appends copies of the definitions of item (with num3 == filter when filter > 0) to out;
  // returns out's size afterwards.
  int GetAlertItems(int item, std::vector<sAlert>& out, float filter = 0.0f);
  // Stores the copy's checktime and lastcheck, and its readoffset while the definition still
  // names the copy's file (str1); 1, or 0 when the definition is gone.
  int UpdateAlertItem(const sAlert& copy);
  // Number of definitions in the store.
  size_t GetAlertCount();

  // The entry of every check. copy: the caller's copy (only myid and occur are used); value and
  // subValue point at values of valueType and subType (subType below 1: valueType); clear 1: the
  // caller knows the condition is over. 1 when the condition held and the definition was not
  // raised yet, when it held for item 3 or 4 before the count/duration rule was met, or when a
  // recovery was produced; otherwise 0 (also when the definition is gone).
  int AlertCheckByItem(sAlert* copy, int valueType, const void* value, const void* subValue,
                       int clear, int subType);
  // Raises (recover 0: alert = severe) or recovers (recover 1: ResetAlert) d and queues the
  // event. Takes no lock: d is the stored record under the item mutex, or a caller's own copy.
  void RaiseAlert(sAlert* d, int valueType, const void* value, const void* subValue, int recover,
                  int subType);

  // Steps of the evaluation; none takes a lock.
  int IsAlertTime(uint32_t altopt, int32_t starthour, int32_t endhour) const;
  int CheckThreshByValType(const sAlert* d, int valueType, const void* value, const void* subValue);
  int CompareThreshold(int64_t myid, int valueType, int compare, const void* value,
                       const void* thresh);
  static int CompareNumber(int compare, float value, float thresh);
  static int CompareString(int compare, const char* value, const char* thresh);
  // Numeric form: types 1, 3 and 4 into *out; another type leaves *out and is logged.
  static void GetValueByType(float* out, int valueType, const void* value);
  // Text form: type 2 copies at most 255 bytes (and at most size - 1) into out; another type
  // leaves out and is logged.
  static void GetValueByType(char* out, size_t size, int valueType, const void* value);
  int CheckCountDuration(sAlert* d);
  static int ResetAlert(sAlert* d);
  static void ResetCount(sAlert* d);
  // The integer part of a number from the manager: 0 for NaN, clamped to the int32 range.
  static int32_t IntegerPart(float value);

  CAlertMsgTab* GetMsgTab() { return m_pMsgTab.get(); }

 private:
  // The clearing step of AlertCheckByItem, under the item mutex: the reset and the event that
  // the manager's version asks for.
  int ClearRaised(sAlert* stored, int valueType, const void* value, const void* subValue,
                  int subType, float version);
  int CheckTextValue(const sAlert* d, const char* value);
  int CheckTablespace(const sAlert* d, float value, const void* subValue);
  void RaiseText(sAlert* d, const void* value, const void* subValue, int subType, sEventValue& ev,
                 int recover);
  void RaiseNumber(sAlert* d, int valueType, const void* value, const void* subValue, int subType,
                   sEventValue& ev, int recover);
  void Queue(const sAlert& d, const char* text, int clear, float value, const sEventValue& ev);
  const AlertEnv& Env() const;

  CMutext m_mutAlert;  // guards m_mapAlert
  AlertEventSink* m_pEventMgr = nullptr;
  std::unique_ptr<CAlertMsgTab> m_pMsgTab;
  std::map<int64_t, sAlert> m_mapAlert;
  const AlertEnv* m_pEnv = nullptr;
  int m_nInstNo = 0;
};

// The most-severe-only rule of one pass of a monitor: among the copies that an evaluation fired
// under the switch (occur not 0) it keeps the one of the highest severity, the earliest among
// equals, and raises it after the pass on the copy itself.
class CTopAlert {
 public:
  // Considers a copy after its evaluation; true when it became the kept copy.
  bool Offer(const sAlert& copy);
  // The kept copy; all zeros while none was kept.
  const sAlert& Top() const { return *m_top; }
  // With the switch (topAlert) at 1, the kept copy's alert 0 and its occur 1: raises the kept
  // copy with its own value slot (valueType 3: nvalue, otherwise fvalue) and, with withSub, its
  // nsubvalue as an int sub-value. True when it raised.
  bool RaiseKept(CAlertMgr& mgr, int32_t topAlert, int valueType, bool withSub);

 private:
  std::unique_ptr<sAlert> m_top = std::make_unique<sAlert>();
};

// What a monitor's pass over its copies passes besides the value: the clear flag (1: the
// monitor knows the condition is over), an optional sub-value with its type (each copy's
// nsubvalue must hold the same value, for the most-severe-only raise), a line after each
// evaluation, and the line of a copy that fired under the switch (empty: the default line to
// "alertcheck.log").
struct sCopyCheck {
  int clear = 0;
  const int32_t* subValue = nullptr;  // of type kValueInt
  std::function<void(const sAlert& copy)> evaluated;
  std::function<void(const sAlert& copy, const sAlert& top)> fired;
};

// One monitor's pass over its copies of a definition item: each copy's occur is cleared, setValue
// fills its value slot (nvalue for valueType 3, otherwise fvalue), AlertCheckByItem evaluates it
// with the options' clear flag and sub-value, and a copy that fired under the switch is offered
// to the most-severe-only rule and logged. After the loop the kept copy is raised when topAlert
// is 1, with its nsubvalue when there is a sub-value. Returns the last AlertCheckByItem result
// (0 without copies).
int CheckAlertCopies(CAlertMgr& mgr, std::vector<sAlert>& copies, int valueType, int32_t topAlert,
                     const std::function<void(sAlert&)>& setValue, const sCopyCheck& options = {});

#endif  // VELMAR_MONITOR_ALERTMGR_H_
