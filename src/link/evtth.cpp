// evtth.cpp
//
// The event queues, their answers to the manager and the event-session thread.
#include "evtth.h"

#include <unistd.h>

#include <memory>
#include <new>
#include <utility>

#include "functime.h"
#include "linklog.h"
#include "msgcode.h"
#include "session.h"
#include "sockth.h"

namespace {

constexpr char kEventLog[] = "agent_event.log";
constexpr char kLogDataLog[] = "agent_logdata.log";

constexpr int32_t kSubAlertEvents = 1;
constexpr int32_t kSubSelfDiagEvents = 10;
constexpr int32_t kSubLogData = 20;

// Init writes it and the two dispatcher handlers read it; the destructor clears it only while it
// still points at the object being destroyed, so destroying an older manager does not withdraw a
// newer one.
std::atomic<CEventMgr*> g_requestTarget{nullptr};

const CEventEnv& DefaultEnv() {
  static const CEventEnv env;
  return env;
}

void AnswerCode(InetSocket& sock, int32_t code) {
  sock.SendHeader(code, 0);
  sock.SendFlush();
}

// Fields go out in this fixed order, each string padded to its array size; TIME is not among them.
void PutEvent(InetSocket& sock, const sEvent& e) {
  sock.PutInt64(e.MYID);
  sock.PutInt(e.ID);
  sock.PutString(e.EVENT, sizeof e.EVENT);
  sock.PutString(e.msg, sizeof e.msg);
  sock.PutInt(e.severe);
  sock.PutInt(e.alert);
  sock.PutFloat(e.thr);
  sock.PutString(e.value, sizeof e.value);
  sock.PutString(e.text, sizeof e.text);
  sock.PutString(e.myrecval, sizeof e.myrecval);
  sock.PutInt(e.nRecover);
  sock.PutInt(e.compare);
  sock.PutInt(e.usecompare);
  sock.PutInt(e.valtype);
  sock.PutFloat(e.fResVal);
  sock.PutFloat(e.fThrVal);
  sock.PutFloat(e.fSubVal);
  sock.PutFloat(e.fSubThrVal);
  sock.PutString(e.szResVal, sizeof e.szResVal);
  sock.PutString(e.szThreshVal, sizeof e.szThreshVal);
  sock.PutString(e.szSubVal, sizeof e.szSubVal);
}

void LogEvent(const sEvent& e) {
  LINK_LOG(kEventLog, VLOG_INFO, "AddEvent",
           "MYID:%lld EVENT:%s ID:%u TIME:%u alert:%u myrecval:%s valtype:%d nRecover:%d "
           "compare:%u usecompare:%d fResVal:%.2f fThrVal:%.2f fSubVal:%.2f fSubThrVal:%.2f "
           "szResVal:%s szThreshVal:%s szSubVal:%s\n",
           static_cast<long long>(e.MYID), e.EVENT, e.ID, static_cast<unsigned>(e.TIME), e.alert,
           e.myrecval, e.valtype, e.nRecover, e.compare, e.usecompare,
           static_cast<double>(e.fResVal), static_cast<double>(e.fThrVal),
           static_cast<double>(e.fSubVal), static_cast<double>(e.fSubThrVal), e.szResVal,
           e.szThreshVal, e.szSubVal);
  LINK_LOG(kEventLog, VLOG_INFO, "AddEvent", "MYID:%lld, msg:%s\n", static_cast<long long>(e.MYID),
           e.msg);
}

void LogLoss(const sEvent& e, size_t size) {
  LINK_LOG(kEventLog, VLOG_INFO, "AddEvent",
           "LOSS MYID:%lld EVENT:%s ID:%u TIME:%u alert:%u size:%d\n",
           static_cast<long long>(e.MYID), e.EVENT, e.ID, static_cast<unsigned>(e.TIME), e.alert,
           static_cast<int>(size));
}

}  // namespace

// ---- environment ----

int32_t CEventEnv::Gap() const { return LinkHost().Gap(); }

int32_t CEventEnv::SelfDiagOn() const { return LinkHost().SelfDiagOn(); }

// ---- the queues ----

CEventMgr::CEventMgr(CLinkEnv* link, const CEventEnv* env) : m_link(link), m_env(env) {}

CEventMgr::~CEventMgr() {
  CEventMgr* self = this;
  g_requestTarget.compare_exchange_strong(self, nullptr);
}

int CEventMgr::Init() {
  // A later Init on another object replaces this one as the target.
  g_requestTarget = this;
  return 0;
}

const CEventEnv& CEventMgr::Env() const { return m_env != nullptr ? *m_env : DefaultEnv(); }

CLinkEnv& CEventMgr::Link() const { return m_link != nullptr ? *m_link : LinkHost(); }

void CEventMgr::AppendLocked(const sEvent& e) {
  // With 10000 queued the next event is refused, counted in m_nLoss and logged as LOSS; the caller
  // holds m_mutEvent.
  if (m_events.size() >= kMaxQueued) {
    ++m_nLoss;
    LogLoss(e, m_events.size());
    return;
  }
  m_events.push_back(e);
}

int CEventMgr::AddEvent(const sEvent& event) {
  sEvent e = event;
  {
    CMutextGuard lock(m_mutEvent);
    // TIME is the local clock shifted by the manager's gap: Now 1000 with Gap -3 gives 997.
    e.TIME = Env().Now() + Env().Gap();
    AppendLocked(e);
  }
  LogEvent(e);
  return 0;
}

int CEventMgr::AddSelfDiag(const sSelfDiag& record) {
  // With the switch off nothing is queued or logged.
  if (Env().SelfDiagOn() == 0) return 0;
  sSelfDiag r = record;
  size_t size = 0;
  {
    CMutextGuard lock(m_mutSelf);
    r.lastdt = static_cast<uint32_t>(Env().Now() + Env().Gap());
    // At the cap the record is dropped, but the log line below is still written, showing size
    // 10000.
    if (m_selfDiags.size() < kMaxQueued) m_selfDiags.push_back(r);
    size = m_selfDiags.size();
  }
  LINK_LOG(kEventLog, VLOG_INFO, "AddSelfDiag",
           "EVT:ADD:listid:%lld myname:%s lastdt:%u TIME:%u: status:%u mymsg:%s, mytype:%d "
           "szStr1:%s szStr2:%s fCurVal:%.2f, size:%d\n",
           static_cast<long long>(r.listid), r.myname, static_cast<unsigned>(r.alertitem), r.lastdt,
           static_cast<unsigned>(r.status), r.mymsg, r.mytype, r.szStr1, r.szStr2,
           static_cast<double>(r.fCurVal), static_cast<int>(size));
  return 0;
}

// The unsent records were taken out before anything that is queued now: they go back in front,
// and whatever no longer fits under the cap is dropped from the newest end.
void CEventMgr::Requeue(std::deque<sEvent>&& rest) {
  CMutextGuard lock(m_mutEvent);
  // Each event that no longer fits is counted and logged as a loss through AppendLocked: 9000
  // returned plus 2000 queued keeps 10000 and drops the newest 1000.
  for (sEvent& e : m_events) rest.push_back(std::move(e));
  m_events.clear();
  for (const sEvent& e : rest) AppendLocked(e);
}

void CEventMgr::Requeue(std::deque<sSelfDiag>&& rest) {
  CMutextGuard lock(m_mutSelf);
  for (sSelfDiag& r : m_selfDiags) rest.push_back(std::move(r));
  // Unlike the alert queue, the overflow here is cut without counting or logging.
  if (rest.size() > kMaxQueued) rest.resize(kMaxQueued);
  m_selfDiags = std::move(rest);
}

size_t CEventMgr::EventCount() {
  CMutextGuard lock(m_mutEvent);
  return m_events.size();
}

size_t CEventMgr::SelfDiagCount() {
  CMutextGuard lock(m_mutSelf);
  return m_selfDiags.size();
}

// Each count takes its own lock in turn, so the two queue locks are never held together.
bool CEventMgr::HasQueued() { return EventCount() > 0 || SelfDiagCount() > 0; }

// ---- the answers ----

namespace {

// Takes the whole queue out under its lock and sends it without the lock, record by record
// (put writes one record's fields and its line before the flush, sent runs after a good
// flush), then the end. On a failed flush the failed record and the rest go back through
// requeue, and no end follows.
template <typename T, typename Put, typename Sent, typename Requeue>
int SendQueue(InetSocket& sock, CMutext& mutex, std::deque<T>& queue, Put put, Sent sent,
              Requeue requeue) {
  // The swap leaves the shared queue empty, so records added during the send wait for the next
  // request.
  std::deque<T> out;
  {
    CMutextGuard lock(mutex);
    out.swap(queue);
  }
  int count = 0;
  while (!out.empty()) {
    sock.SendHeader(kReplyOk, 0);
    // The current record stays at the front until its flush succeeds, so a failure hands it to
    // requeue together with the records after it.
    put(out.front());
    if (sock.SendFlush() <= 0) {
      requeue(std::move(out));
      return -1;
    }
    sent(out.front());
    out.pop_front();
    ++count;
  }
  AnswerCode(sock, kReplyEnd);
  // count is the number of records whose flush succeeded; an empty queue sends only the end and
  // returns 0.
  return count;
}

}  // namespace

int CEventMgr::SendEvents(InetSocket& sock) {
  // Alert events need nothing after a good flush, so the sent step is empty.
  return SendQueue(
      sock, m_mutEvent, m_events, [&](const sEvent& e) { PutEvent(sock, e); }, [](const sEvent&) {},
      [this](std::deque<sEvent>&& rest) { Requeue(std::move(rest)); });
}

int CEventMgr::SendSelfDiagEvents(InetSocket& sock) {
  // Each record is logged before it is written, so a record that fails to flush is logged again
  // when it is resent.
  auto put = [&](const sSelfDiag& r) {
    LINK_LOG(kEventLog, VLOG_INFO, "AddSelfDiag",
             "SEND EVT:ADD:listid:%lld myname:%s lastdt:%u TIME:%u: status:%u mymsg:%s, "
             "mytype:%d szStr1:%s szStr2:%s fCurVal:%.2f\n",
             static_cast<long long>(r.listid), r.myname, static_cast<unsigned>(r.alertitem),
             r.lastdt, static_cast<unsigned>(r.status), r.mymsg, r.mytype, r.szStr1, r.szStr2,
             static_cast<double>(r.fCurVal));
    PutSelfDiag(sock, r);
  };
  return SendQueue(
      sock, m_mutSelf, m_selfDiags, put,
      [](const sSelfDiag& r) { LogSelfDiagItem(kSelfDiagSend, r); },
      [this](std::deque<sSelfDiag>&& rest) { Requeue(std::move(rest)); });
}

int CEventMgr::SendLogData(InetSocket& sock) {
  int sent = 0;
  sLogData d{};
  // Drains the ring one copy at a time until PopCopy reports it empty; type is logged but not
  // sent.
  while (m_logData.PopCopy(&d)) {
    sock.SendHeader(kReplyOk, 0);
    sock.PutInt(d.severe);
    sock.PutString(d.file, sizeof d.file);
    sock.PutString(d.line, sizeof d.line);
    if (sock.SendFlush() <= 0) return -1;
    LINK_LOG(kLogDataLog, VLOG_TRACE, "log", "type:[%d], severe:[%d],file[%s],log[%s] \n", d.type,
             d.severe, d.file, d.line);
    ++sent;
  }
  AnswerCode(sock, kReplyEnd);
  return sent;
}

void CEventMgr::OnRequest(CSession& session) {
  // Sub-codes 1 and 10 are served from this object's queues; any other gets kReplyUnsupported with
  // no body.
  switch (session.GetSubMsg()) {
    case kSubAlertEvents:
      SendEvents(session);
      break;
    case kSubSelfDiagEvents:
      SendSelfDiagEvents(session);
      break;
    default:
      AnswerCode(session, kReplyUnsupported);
  }
}

void CEventMgr::OnSelfDiagRequest(CSession& session) {
  if (session.GetSubMsg() == kSubSelfDiagEvents) {
    SendSelfDiagEvents(session);
  } else {
    AnswerCode(session, kReplyUnsupported);
  }
}

void CEventMgr::OnLogDataRequest(CSession& session) {
  if (session.GetSubMsg() == kSubLogData) {
    SendLogData(session);
  } else {
    AnswerCode(session, kReplyUnsupported);
  }
}

// ---- the thread ----

void CEventMgr::WakeUp() {
  // The signal is given while holding the condition's lock, the same lock Run holds around
  // TimedWait.
  CMutextGuard lock(m_cond);
  m_cond.Signal();
}

void CEventMgr::WakeUpIfQueued() {
  if (EventCount() == 0) return;
  WakeUp();
}

// Both this thread and the link must be running; a stop of either ends the loop.
bool CEventMgr::Running() { return IsRunning() && Link().IsRunning(); }

void CEventMgr::MarkBusyWhenDue() {
  const time_t now = Link().Now();
  // A mark is due on the first pass (m_lastMark 0) or once more than 30 seconds have passed: with
  // the last mark at 100, now 130 skips and now 131 marks.
  if (m_lastMark != 0 && now - m_lastMark <= kBusyMarkSeconds) return;
  Link().MarkThreadBusy(kThreadId);
  m_lastMark = now;
}

void CEventMgr::ServeEventSession() {
  // nothrow new lets an allocation failure end this pass with a log line instead of an exception.
  std::unique_ptr<CSession> session(new (std::nothrow) CSession(Link()));
  if (!session) {
    LINK_LOG(kEventLog, VLOG_ERROR, "EVENT", "EVT:SESS:FAIL:MEM:ALLOCATE\n");
    return;
  }
  // Registering the socket in m_sessFds lets CloseSessions shut it down from the stop step.
  session->SetStopSet(&m_sessFds);
  if (LoginToManager(*session, kSessEvent, 0, m_nInstNo)) SockProto(*session);
  // The link is closed whether or not login succeeded, so each pass starts a fresh session.
  session->CloseLink();
}

void CEventMgr::Run() {
  CFuncTime probe("CEventMgr", "evtth", 204);
  LINK_LOG(kEventLog, VLOG_TRACE, "EVENT", "THREAD Start..\n");
  m_lastMark = 0;
  while (Running()) {
    {
      CMutextGuard lock(m_cond);
      // Waits up to m_nWaitMs, returning early when WakeUp signals.
      m_cond.TimedWait(m_nWaitMs.load());
    }
    MarkBusyWhenDue();
    probe.Begin("Start");
    // Running is checked again because the wait may have ended on the stop signal.
    if (Running() && HasQueued()) ServeEventSession();
    probe.End("End");
    if (Running()) Link().Sleep(1);
  }
  SvcLog("EVT:THREAD:CLOSE\n");
}

// ---- the dispatcher's handlers ----

void ServeEventRequest(CSession& session, int32_t code) {
  // The target is loaded once, so a call in progress keeps using the object it loaded.
  if (CEventMgr* target = g_requestTarget.load()) {
    target->OnRequest(session);
  } else {
    // Without a registered manager the request's own code is passed to AnswerUnsupported.
    AnswerUnsupported(session, code);
  }
}

void ServeLogDataRequest(CSession& session, int32_t code) {
  if (CEventMgr* target = g_requestTarget.load()) {
    target->OnLogDataRequest(session);
  } else {
    AnswerUnsupported(session, code);
  }
}
