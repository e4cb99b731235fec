// altiquery.cpp
//
// The user-query monitor: its records, the gates of a definition, the evaluation of a run and
// request 10007. The runs themselves are in altiquery_run.cpp.
#include "altiquery.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "agentinfo.h"
#include "alertmgr.h"
#include "cmdmode.h"
#include "debugtrace.h"
#include "monhost.h"
#include "monlog.h"
#include "velstrncpy.h"
#include "vlog.h"

// Words of the log texts, in EUC-KR: result, response time, severity, result count, interval,
// condition check, alert handling, alert raised.
#define KO_RESULT "\xb0\xe1\xb0\xfa"
#define KO_RESP_TIME "\xbc\xf6\xc7\xe0\xbd\xc3\xb0\xa3"
#define KO_SEVERITY "\xc0\xe5\xbe\xd6\xb5\xee\xb1\xde"
#define KO_RESULT_COUNT "\xb0\xe1\xb0\xfa\xb0\xc7\xbc\xf6"
#define KO_INTERVAL "\xbd\xc7\xc7\xe0\xc1\xd6\xb1\xe2"
#define KO_CONDITION "\xc1\xb6\xb0\xc7\xc3\xbc\xc5\xa9"
#define KO_HANDLED "\xc0\xe5\xbe\xd6\xc3\xb3\xb8\xae"
#define KO_RAISED "\xc0\xe5\xbe\xd6\xb9\xdf\xbb\xfd"

namespace {

// Every MonLog line of this monitor goes to this file; kTag is both the monitor's name given to
// CAltiObject and the tag of each line.
constexpr char kQueryLog[] = "alertquerycheck.log";
constexpr char kTag[] = "QUERY";
constexpr char kEmpty[] = "";

// False when there is no monitor host. The AgentInfo trace flag only adds the extra VLOG_TRACE
// lines in CompareSQLResult.
bool Tracing() {
  CMonitorHost* host = MonitorHost();
  return host != nullptr && host->GetAgentInfo().m_bTrace != 0;
}

// Null without a monitor host. CompareSQLResult then returns 0 after its start line, and
// SQLRespTime skips the evaluation but still stores the value.
CAlertMgr* Alerts() {
  CMonitorHost* host = MonitorHost();
  return host != nullptr ? host->GetAlertMgr() : nullptr;
}

// A linear search where the first match wins. Every caller holds m_queryMutex while it uses the
// returned pointer.
query* FindRecord(CLinkList<query>& list, int64_t alertid) {
  for (auto pos = list.GetHeadPosition(); pos != nullptr;) {
    query* record = list.GetNext(pos);
    if (record->alertid == alertid) return record;
  }
  return nullptr;
}

}  // namespace

CAltiQuery::CAltiQuery() : CAltiObject(kTag) {}

CAltiQuery::~CAltiQuery() {
  Clear();
  m_db.Close();
}

void CAltiQuery::Init() {
  m_nRespTime = 0;
  Clear();
}

void CAltiQuery::Clear() {
  CMutextGuard lock(m_queryMutex);
  m_queries.RemoveAll();
}

std::vector<query> CAltiQuery::GetRecords() {
  CMutextGuard lock(m_queryMutex);
  std::vector<query> out;
  for (auto pos = m_queries.GetHeadPosition(); pos != nullptr;)
    out.push_back(*m_queries.GetNext(pos));
  return out;
}

// ---- gates ----

int CAltiQuery::Process(sAlert* a, CQueryConnection& db) {
  const int64_t now = Now();
  bool due = false;
  {
    CMutextGuard lock(m_queryMutex);
    query* record = FindRecord(m_queries, a->myid);
    if (record == nullptr) {
      const query added{static_cast<int32_t>(a->item), a->myid, 0.0f, 0, 0};
      // When the add fails, the definition neither runs nor gets a record.
      if (m_queries.AddTail(added) == nullptr) return 0;
      // Looked up again so that record points at the list's stored copy rather than at the local
      // added.
      record = FindRecord(m_queries, a->myid);
    }
    // Strictly greater: with cycle 60 and lastrun 100, now 160 is not due but 161 is. A new record
    // has lastrun 0, so its first Process is due at once.
    due = now - record->lastrun > static_cast<int64_t>(a->cycle);
    // Marked even when not due, so that RemoveUnseen keeps definitions that are still handed in.
    record->seen = 1;
  }
  if (!due) return 0;
  // The SQL runs without the mutex: a 10007 request never waits for a query.
  const int result = Check(a, db);
  CMutextGuard lock(m_queryMutex);
  // Found again because KeepOnly or RemoveUnseen may have removed the record while the mutex was
  // free. lastrun is the end of Check even when Check's own gate returned 0.
  query* record = FindRecord(m_queries, a->myid);
  if (record != nullptr) record->lastrun = Now();
  return result;
}

int CAltiQuery::Check(sAlert* a, CQueryConnection& db) {
  int64_t now = Now();
  // The definition copy's own gate passes at cycle or more. A checktime of 0 always passes.
  if (now - a->checktime < static_cast<int64_t>(a->cycle)) return 0;
  MonLog(kQueryLog, VLOG_INFO, kTag,
         "[I] (BEFORE) CHK ITEM : id(%lld), item(%u), name(%s), alert(%u) \n",
         static_cast<long long>(a->myid), a->item, a->name, a->alert);

  QueryResults results;
  // The login is not part of the response time: the connection is ready before the clock runs.
  CABMgr* connection = IsCommandMode() ? nullptr : db.Get();
  // A steady clock measures the run, so changes to the wall clock or to the injected clock do not
  // change the response time.
  const auto start = std::chrono::steady_clock::now();
  const int ran = RunQuery(*a, connection, results);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Truncated to whole milliseconds and set after every attempt, including failed or timed-out
  // ones, so GetRespTime reflects the last attempt.
  m_nRespTime = static_cast<uint32_t>(elapsed.count());
  DebugTrace("elapsed time = %u\n", m_nRespTime.load());

  now = Now();
  // A clock set back behind the first check starts the definition's time afresh.
  if (a->checktime == 0 || now < a->checktime) a->checktime = now;
  MonLog(kQueryLog, VLOG_TRACE, kTag,
         "ExecuteSQL end alertid:[%lld] name:[%s] excute:[%d] Restime:[%d], queuesize:[%d]\n",
         static_cast<long long>(a->myid), a->name, ran, static_cast<int>(m_nRespTime.load()),
         results.GetCount());
  const int result = Evaluate(a, ran, results);
  // The result texts are freed right after the evaluation; only the alert state and stored value
  // remain.
  results.RemoveAll();
  MonLog(kQueryLog, VLOG_INFO, kTag,
         "SQLResult END alertid:[%lld] name:[%s] " KO_RESULT ":[%d/%d] " KO_RESP_TIME
         "[%u] " KO_SEVERITY "[%u] count[%u/%u] time[%u/%u] \n",
         static_cast<long long>(a->myid), a->name, ran, result, m_nRespTime.load(), a->alert,
         a->count, a->hitcount, a->dur, static_cast<unsigned>(now - a->checktime));
  return result;
}

// ---- evaluation ----

int CAltiQuery::Evaluate(sAlert* a, int ran, QueryResults& results) {
  const long long id = static_cast<long long>(a->myid);
  const long long limitMs = static_cast<long long>(m_limit.count());
  if (ran == kQueryRan) {
    // Item 6 compares texts. Any other item that ran is treated as a response-time item.
    if (a->item == kAlertQueryValue) return CompareSQLResult(a, results);
    return SQLRespTime(a, static_cast<float>(m_nRespTime.load()));
  }
  // Only item 7 uses a timeout, with the limit as its value: a limit of 150000 ms is evaluated as
  // 150000.0.
  if (ran == kQueryTimedOut && a->item == kAlertQueryTime) {
    MonLog(kQueryLog, VLOG_ERROR, kTag,
           "SQLRespTime alertid:[%lld] name:[%s] time limit reached, limit[%lld ms] taken\n", id,
           a->name, limitMs);
    return SQLRespTime(a, static_cast<float>(limitMs));
  }
  // Without a result the alert state stays as it is: a failure is neither a recovery nor a
  // response time.
  MonLog(kQueryLog, VLOG_ERROR, kTag, "SQLResult alertid:[%lld] name:[%s] not evaluated: %s\n", id,
         a->name,
         ran == kQueryTimedOut ? "the query reached its time limit" : "the query did not run");
  // Reached for runs that did not happen and for item-6 timeouts.
  return 0;
}

int CAltiQuery::CompareSQLResult(sAlert* a, QueryResults& results) {
  CAlertMgr* alerts = Alerts();
  const int count = results.GetCount();
  const bool trace = Tracing();
  const long long id = static_cast<long long>(a->myid);
  MonLog(kQueryLog, VLOG_INFO, kTag,
         "CompareSQLResult Start " KO_RESULT_COUNT ":[%d]  " KO_INTERVAL "[%u]\n", count, a->cycle);
  // Without an alert manager the End line is not written.
  if (alerts == nullptr) return 0;
  int n = 0;
  int result = -1;
  for (auto pos = results.GetHeadPosition(); pos != nullptr;) {
    const char* text = results.GetNext(pos)->text;
    ++n;
    if (trace) MonLog(kQueryLog, VLOG_TRACE, kTag, "CheckThreshByValType Start cnt:[%d] \n", n);
    // A return of 0 means this row did not meet the threshold, and the loop goes on to the next
    // row.
    const int hit = alerts->CheckThreshByValType(a, kValueText, text, nullptr);
    if (hit == 0) {
      MonLog(kQueryLog, VLOG_INFO, kTag,
             "SQLResult alertid:[%lld] name:[%s] " KO_RESULT ":[%s] " KO_RESP_TIME
             "[%u] " KO_CONDITION ":[%d]\n",
             id, a->name, text, m_nRespTime.load(), 0);
      continue;
    }
    if (trace) MonLog(kQueryLog, VLOG_TRACE, kTag, "AlertCheckByItem Start cnt:[%d] \n", n);
    // occur is set before every AlertCheckByItem call.
    a->occur = kOccurNow;
    // Only the first row that meets the threshold is evaluated, with flag 0. With rows A, B, C
    // where only B meets it, A is logged with condition 0, B is evaluated, and C is never read.
    const int raised = alerts->AlertCheckByItem(a, kValueText, text, nullptr, 0, 0);
    MonLog(kQueryLog, VLOG_TRACE, kTag,
           "AlertCheckByItem alertid:[%lld] name:[%s] " KO_RESULT ":[%s] " KO_RESP_TIME
           "[%u]  " KO_CONDITION ":[%d] " KO_HANDLED "[%d] " KO_SEVERITY
           "[%u] count[%u/%u] time[%u/%u] \n",
           id, a->name, text, m_nRespTime.load(), hit, raised, a->alert, a->count, a->hitcount,
           a->dur, a->lasthit - a->firsthit);
    // The result is 1 whatever AlertCheckByItem returned.
    result = 1;
    break;
  }
  // When no row met the threshold, including when there were no rows, a clearing evaluation runs
  // with empty text and flag 1, and its return becomes the result.
  if (result != 1) {
    if (trace)
      MonLog(kQueryLog, VLOG_TRACE, kTag, "AlertCheckByItem Start clear cnt:[%d] \n", count);
    a->occur = kOccurNow;
    result = alerts->AlertCheckByItem(a, kValueText, kEmpty, nullptr, 1, 0);
    if (count > 0) {
      MonLog(kQueryLog, VLOG_TRACE, kTag,
             "SQLResult alertid:[%lld] name:[%s] " KO_RESULT ":[%s] " KO_RESP_TIME "[0] " KO_HANDLED
             ":[%d] " KO_SEVERITY "[%u] \n",
             id, a->name, kEmpty, result, a->alert);
    } else {
      MonLog(kQueryLog, VLOG_TRACE, kTag,
             "SQLResult alertid:[%lld] name:[%s] " KO_RESULT ":[%s] " KO_RESP_TIME "[0] " KO_HANDLED
             ":[%d] " KO_SEVERITY "[%u]\n",
             id, a->name, kEmpty, result, a->alert);
    }
  }
  MonLog(kQueryLog, VLOG_INFO, kTag,
         "CompareSQLResult End " KO_RESULT_COUNT ":[%d]  " KO_INTERVAL "[%u]\n", count, a->cycle);
  return result;
}

int CAltiQuery::SQLRespTime(sAlert* a, float ms) {
  CAlertMgr* alerts = Alerts();
  int result = 0;
  if (alerts != nullptr) {
    a->occur = kOccurNow;
    result = alerts->AlertCheckByItem(a, kValueFloat, &ms, nullptr, 0, 0);
  }
  MonLog(kQueryLog, VLOG_INFO, kTag,
         "SQLRespTime alertid:[%lld] name:[%s] " KO_RESP_TIME "[%02f] " KO_RAISED ":[%d] \n",
         static_cast<long long>(a->myid), a->name, static_cast<double>(ms), result);
  // Stored even when there is no alert manager, so 10007 still reports the time.
  StoreValue(a->myid, ms);
  return result;
}

void CAltiQuery::StoreValue(int64_t alertid, float value) {
  CMutextGuard lock(m_queryMutex);
  query* record = FindRecord(m_queries, alertid);
  if (record != nullptr) {
    record->value = value;
    return;
  }
  // The added record has lastrun 0 and seen 0, so it stays only until the next RemoveUnseen or
  // KeepOnly unless Process sees it again.
  m_queries.AddTail(query{static_cast<int32_t>(kAlertQueryTime), alertid, value, 0, 0});
}

// ---- request 10007 ----

int CAltiQuery::Send(InetSocket* sock) {
  // While sending is suppressed, only the end frame is sent.
  if (!IsSendSuppressed()) {
    CMutextGuard lock(m_queryMutex);
    for (auto pos = m_queries.GetHeadPosition(); pos != nullptr;) {
      const query* record = m_queries.GetNext(pos);
      // Item-6 records carry no response time and are skipped.
      if (record->item != static_cast<int32_t>(kAlertQueryTime)) continue;
      sock->SendHeader(kReplyRecord, 0);
      sock->PutInt64(record->alertid);
      sock->PutFloat(record->value);
      sock->SendFlush();
    }
  }
  sock->SendHeader(kReplyEnd, 0);
  sock->SendFlush();
  return 1;
}

// ---- records of removed definitions ----

void CAltiQuery::ResetSeen() {
  // Mark step: call ResetSeen, then Process each current definition, then RemoveUnseen. Any other
  // order drops live records or keeps dead ones.
  CMutextGuard lock(m_queryMutex);
  for (auto pos = m_queries.GetHeadPosition(); pos != nullptr;) m_queries.GetNext(pos)->seen = 0;
}

int CAltiQuery::RemoveUnseen() {
  CMutextGuard lock(m_queryMutex);
  int removed = 0;
  for (auto pos = m_queries.GetHeadPosition(); pos != nullptr;) {
    // The node is kept before GetNext moves pos on, so RemoveAt removes the record just read while
    // pos already names the next one.
    auto node = pos;
    if (m_queries.GetNext(pos)->seen == 0) removed += m_queries.RemoveAt(node, nullptr);
  }
  return removed;
}

int CAltiQuery::KeepOnly(const std::vector<sAlert>& definitions) {
  // The id set is built before the lock is taken, so the mutex is held only for the sweep.
  std::set<int64_t> ids;
  for (const sAlert& a : definitions) ids.insert(a.myid);
  CMutextGuard lock(m_queryMutex);
  int removed = 0;
  for (auto pos = m_queries.GetHeadPosition(); pos != nullptr;) {
    auto node = pos;
    if (ids.count(m_queries.GetNext(pos)->alertid) == 0)
      removed += m_queries.RemoveAt(node, nullptr);
  }
  return removed;
}

// ---- the monitor's own connection ----

int CAltiQuery::OpenDb() {
  CMonitorHost* host = MonitorHost();
  if (host == nullptr) return 0;
  const AgentInfo& info = host->GetAgentInfo();
  // Any Open return of 1 or more counts as success.
  if (m_db.Open(info.GetDbTns(), info.GetDbUser(), info.GetDbPass(), info.GetDbHost(),
                info.GetDbTnsPort(), info.GetDbNls()) >= 1) {
    return 1;
  }
  printf("[AltiQuery] Fail to open DB");
  return 0;
}

int CAltiQuery::OpenDbRetry(int count) {
  // A count of 0 or less means one attempt. Otherwise there are up to count attempts with no pause
  // between them.
  if (count <= 0) return OpenDb();
  for (int i = 0; i < count; ++i) {
    if (OpenDb() == 1) return 1;
  }
  return 0;
}

void CAltiQuery::CloseDb() { m_db.Close(); }

// ---- the thread's connection ----

CABMgr* CQueryConnection::Get() {
  // The open connection is reused. After a failed open, later calls return null without trying:
  // m_nOpens stays 1 until Close.
  if (m_db.IsOpen()) return &m_db;
  if (m_bTried) return nullptr;
  m_bTried = true;
  ++m_nOpens;
  return Open(m_db) == 1 ? &m_db : nullptr;
}

void CQueryConnection::Close() {
  m_db.Close();
  // Clearing the flag lets the next pass try to open again.
  m_bTried = false;
}

// Virtual so that a subclass can replace the connect step, for example in tests.
int CQueryConnection::Open(CABMgr& db) {
  CMonitorHost* host = MonitorHost();
  if (host == nullptr) return 0;
  const AgentInfo& info = host->GetAgentInfo();
  return db.Open(info.GetDbTns(), info.GetDbUser(), info.GetDbPass(), info.GetDbHost(),
                 info.GetDbTnsPort(), info.GetDbNls()) >= 1
             ? 1
             : 0;
}
