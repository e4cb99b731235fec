// evtth.h
//
// CEventMgr keeps the events the agent has for the manager until the manager fetches them, and
// opens the event sessions on which it does.
//
// Two queues, each of at most kMaxQueued records, oldest first: alert and recovery events
// (sEvent, from the alert evaluation through AlertEventSink) and self-diagnosis events
// (sSelfDiag, from the self-diagnosis checks through SelfDiagSink, queued only while the
// manager's self-diagnosis switch is on). A full alert queue drops the new event with a LOSS
// line and counts it; a full self-diagnosis queue drops the new record silently.
//
// The thread waits 3 seconds on its condition, then, when either queue holds something, logs in
// to the manager as an event session (type 2) and serves the manager's requests on it, then
// pauses a second. Adding an event does not wake the thread; only the stop step does (WakeUp).
//
// The manager pulls with request 10004: sub-code 1 the alert events, 10 the self-diagnosis
// events, each as records of code 1 and an end of code 5. A queue is taken out under its lock
// and sent without holding it, so producers never wait for the network. When a send fails the
// delivery stops there: that record and the ones after it go back to the head of their queue,
// in order and in front of whatever arrived meanwhile, within the cap. Request 10032 sub-code 20
// drains a ring of log-data lines, which nothing fills.
//
// Requests reach the queue through EventRequestTarget: Init makes the object the target of the
// dispatcher's 10004 and 10032 handlers, the destructor withdraws it.
//
// Lock order: the alert manager's item mutex (or its self-diagnosis mutex), then a queue lock,
// then the logger. The two queue locks are never held together.
#ifndef VELMAR_SRC_EVTTH_H_
#define VELMAR_SRC_EVTTH_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>

#include "alertevent.h"
#include "linkenv.h"
#include "ringqueue.h"
#include "selfdiag.h"
#include "sockth.h"
#include "thread.h"

class CSession;

// One log-data line of request 10032. Wire order: severe, file, line (type is not sent).
struct sLogData {
  int32_t severe;
  char file[64];
  char line[1024];
  int32_t type;
};

// What the queues read from the application: the clock, the manager's clock gap and its
// self-diagnosis switch. The defaults read the system clock and the link's environment
// (LinkHost: 0 while the application has set none).
class CEventEnv {
 public:
  virtual ~CEventEnv() = default;
  virtual int64_t Now() const { return static_cast<int64_t>(time(nullptr)); }
  virtual int32_t Gap() const;
  virtual int32_t SelfDiagOn() const;
};

class CEventMgr : public CThread, public AlertEventSink, public SelfDiagSink {
 public:
  static constexpr size_t kMaxQueued = 10000;
  static constexpr int kLogDataSlots = 256;
  static constexpr int32_t kThreadId = 8;  // id in the thread registry
  static constexpr int kBusyMarkSeconds = 30;
  static constexpr unsigned kWaitMs = 3000;

  // link: the environment of the event sessions (nullptr: LinkHost()); env: the clock,
  // gap and switch (nullptr: the defaults of CEventEnv). Both must outlive this object.
  explicit CEventMgr(CLinkEnv* link = nullptr, const CEventEnv* env = nullptr);
  ~CEventMgr() override;
  CEventMgr(const CEventMgr&) = delete;
  CEventMgr& operator=(const CEventMgr&) = delete;

  // Makes this object the target of requests 10004 and 10032. Returns 0.
  int Init();

  // Queues a copy of e with TIME set; 0. A full queue drops e with a LOSS line.
  int AddEvent(const sEvent& e);
  int AddAlertEvent(const sEvent& e) override { return AddEvent(e); }
  // Queues a copy of r with lastdt set while the self-diagnosis switch is on; 0.
  int AddSelfDiag(const sSelfDiag& r) override;

  // Request 10004: sub-code 1 SendEvents, 10 SendSelfDiagEvents, other 16.
  void OnRequest(CSession& session);
  // Request 10032: sub-code 20 SendLogData, other 16.
  void OnLogDataRequest(CSession& session);
  // Sub-code 10 answers like SendSelfDiagEvents, anything else 16. Nothing calls it.
  void OnSelfDiagRequest(CSession& session);

  // The answers. Each sends the records of its queue, then code 5; the number of records sent,
  // or -1 when a send failed (the unsent records are queued again and no 5 follows).
  int SendEvents(InetSocket& sock);
  int SendSelfDiagEvents(InetSocket& sock);
  int SendLogData(InetSocket& sock);

  // Signals the event condition (the stop step).
  void WakeUp();
  // The stop step: shuts down the event session's socket, connected or still in its handshake or
  // login, so that a silent manager never holds the stop; the thread closes it.
  void CloseSessions() { m_sessFds.ShutdownAll(-1); }
  // Signals the condition only while alert events are queued. Nothing calls it.
  void WakeUpIfQueued();

  size_t EventCount();
  size_t SelfDiagCount();
  // Alert events dropped at the cap since construction.
  uint64_t LossCount() const { return m_nLoss.load(); }
  CRingQueue<sLogData>& LogData() { return m_logData; }
  CLinkEnv& Link() const;
  // The wait of one pass in milliseconds (kWaitMs unless a test shortens it).
  void SetWaitMs(unsigned ms) { m_nWaitMs = ms; }

 protected:
  // The event-session loop.
  void Run() override;

 private:
  bool Running();
  bool HasQueued();
  void MarkBusyWhenDue();
  void ServeEventSession();
  // Appends e at the tail (LOSS line when full); the lock is held.
  void AppendLocked(const sEvent& e);
  void Requeue(std::deque<sEvent>&& rest);
  void Requeue(std::deque<sSelfDiag>&& rest);
  const CEventEnv& Env() const;

  CLinkEnv* m_link;
  const CEventEnv* m_env;
  CCondext m_cond;
  CMutext m_mutEvent;  // guards m_events
  std::deque<sEvent> m_events;
  CMutext m_mutSelf;  // guards m_selfDiags
  std::deque<sSelfDiag> m_selfDiags;
  CRingQueue<sLogData> m_logData{kLogDataSlots};
  int32_t m_nInstNo = 0;
  std::atomic<uint64_t> m_nLoss{0};
  time_t m_lastMark = 0;
  std::atomic<unsigned> m_nWaitMs{kWaitMs};
  SessionFdSet m_sessFds;  // the event session's socket while it is open
};

// The dispatcher's handlers of 10004 and 10032: they pass the request to the event manager that
// Init registered, or answer 16 while there is none.
void ServeEventRequest(CSession& session, int32_t code);
void ServeLogDataRequest(CSession& session, int32_t code);

#endif  // VELMAR_SRC_EVTTH_H_
