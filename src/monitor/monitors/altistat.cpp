// altistat.cpp
#include "altistat.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "abcursor.h"
#include "agentinfo.h"
#include "cmdmode.h"
#include "debugtrace.h"
#include "monhost.h"
#include "monlog.h"
#include "oscpu.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

constexpr char kTag[] = "STAT";
constexpr char kSysstatTag[] = "SYSSTAT";
constexpr char kCpuMemLog[] = "cpumem.log";
// This is matched against the lower-cased command line, so the name counts in any case and at any
// position.
constexpr char kDbProcessName[] = "altibase";
// Task states are read into 16 bytes, so that "QUEUE READY" (11 characters) can match.
constexpr int kTaskStateSize = 16;

// v$sysstat names in wire order; two of them end in a blank.
constexpr const char* kCounterNames[kStatCounters] = {
    "logon current",
    "logon cumulative",
    "data page read",
    "data page write",
    "data page gets",
    "undo page read",
    "undo page write",
    "undo page gets",
    "undo page create",
    "session terminated",
    "session commit",
    "session rollback",
    "execute failure count",
    "prepare failure count",
    "rebuild count",
    "write redo log count",
    "write redo log bytes",
    "byte received via inet",
    "byte sent via inet",
    "byte received via unix domain",
    "byte sent via unix domain",
    "semop count for receiving via ipc ",
    "semop count for sending via ipc ",
    "memory table cursor full scan count",
    "memory table cursor index scan count",
    "disk table cursor full scan count",
    "disk table cursor index scan count",
    "query timeout",
    "idle timeout",
    "fetch timeout",
    "utrans timeout",
    "lock acquired count",
    "lock released count",
};

// The counters in the order of the log table (the timeouts follow "undo page create").
constexpr int kPrintOrder[kStatCounters] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  27, 28,
                                            29, 30, 9,  10, 11, 12, 13, 14, 15, 16, 17,
                                            18, 19, 20, 21, 22, 23, 24, 25, 26, 31, 32};

// The texts are compared exactly; their positions are the taskState indexes and line up with
// kTaskStateLabels.
constexpr const char* kTaskStates[kStatTaskStates] = {"WAITING",    "READY",       "EXECUTING",
                                                      "QUEUE WAIT", "QUEUE READY", "UNKNOWN"};
constexpr const char* kTaskStateLabels[kStatTaskStates] = {
    "wait session : %d\n",       "ready session : %d\n",       "execute session : %d\n",
    "queue wait session : %d\n", "queue ready session : %d\n", "Unknown session : %d\n"};

// A linear, exact search; a name without the trailing blank of the two ipc counters gives -1.
int CounterIndex(const char* name) {
  for (int i = 0; i < kStatCounters; ++i) {
    if (strcmp(kCounterNames[i], name) == 0) return i;
  }
  return -1;
}

bool TraceOn() { return MonitorHost()->GetAgentInfo().m_bTrace != 0; }

// A state not in kTaskStates is dropped, and a repeated state overwrites the earlier count.
void SetTaskState(const char* state, uint32_t count, sAltiStat& record) {
  const int index = StatTaskStateIndex(state);
  if (index >= 0) record.taskState[index] = count;
}

void ReadSysstat(CABCursor& cursor, sAltiStat& work) {
  cursor.SetTag("v$sysstat read");
  // A parse failure logs, finishes the statement and returns, leaving every counter of work at 0.
  if (!cursor.SetQuery(CAltiStat::kSysstatQuery)) {
    MonLog(kGatheringLog, VLOG_ERROR, kSysstatTag, "Parse fail ALTI_QRYSYSSTAT\n");
    cursor.Finish();
    return;
  }
  char name[128];
  long long value = 0;
  cursor.Bind(1, name, sizeof(name));
  cursor.Bind(2, &value);
  // Rows are read only when Exec reports above 0. Each fetched name goes through SetStatValue, so
  // unknown names are ignored and a repeated name keeps its last value.
  if (cursor.Exec() > 0) {
    while (cursor.Fetch()) CAltiStat::SetStatValue(name, value, work);
  } else {
    MonLog(kGatheringLog, VLOG_ERROR, kSysstatTag, "Exec fail ALTI_QRYSYSSTAT\n");
  }
  cursor.CloseCursor();
  cursor.Finish();
}

void ReadTaskStates(CABCursor& cursor, sAltiStat& work) {
  cursor.SetTag("v$session read");
  // Nothing is logged on failure here; a failed statement leaves all six task counts at 0.
  if (cursor.SetQuery(CAltiStat::kTaskStateQuery)) {
    char state[kTaskStateSize];
    int count = 0;
    cursor.Bind(1, state, sizeof(state));
    cursor.Bind(2, &count);
    cursor.Exec();
    while (cursor.Fetch()) SetTaskState(state, static_cast<uint32_t>(count), work);
    cursor.CloseCursor();
  }
  cursor.Finish();
}

void ReadActiveSessions(CABCursor& cursor, sAltiStat& work) {
  cursor.SetTag("v$session read");
  if (cursor.SetQuery(CAltiStat::kActiveSessionQuery)) {
    int count = 0;
    cursor.Bind(1, &count);
    // Only the first row is taken; after an Exec or Fetch failure, activeSessions stays 0.
    if (cursor.Exec() <= 0) {
      MonLog(kGatheringLog, VLOG_ERROR, kSysstatTag, "Exec fail ALTI_QRYSESSCNT_ACTIVE\n");
    } else if (cursor.Fetch()) {
      work.activeSessions = static_cast<uint32_t>(count);
    } else {
      MonLog(kGatheringLog, VLOG_ERROR, kSysstatTag, "Fetch fail ALTI_QRYSESSCNT_ACTIVE\n");
    }
    cursor.CloseCursor();
  }
  cursor.Finish();
}

// The up time goes to the agent info, not into the record; the unsigned seconds are stored as
// int32.
void ReadUptime(CABCursor& cursor) {
  cursor.SetTag("v$instance read");
  if (cursor.SetQuery(CAltiStat::kUptimeQuery)) {
    unsigned int seconds = 0;
    cursor.Bind(1, &seconds);
    cursor.Exec();
    if (cursor.Fetch()) {
      MonitorHost()->GetAgentInfo().SetDbUptime(static_cast<int32_t>(seconds));
    } else {
      DebugTrace("Fail to get DB up time.\n");
    }
    cursor.CloseCursor();
  }
  cursor.Finish();
}

// A command line with A to Z lower-cased (other bytes as they are).
std::string LowerAscii(const char* text) {
  // Bytes outside A to Z, including those of 0x80 and above, pass unchanged.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool IsDbProcess(const std::string& lowerFull) {
  return lowerFull.find(kDbProcessName) != std::string::npos;
}

}  // namespace

int StatCounterIndex(const char* name) { return CounterIndex(name); }

const char* StatCounterName(int index) {
  // An out-of-range index gives an empty string instead of reading past the table.
  return index >= 0 && index < kStatCounters ? kCounterNames[index] : "";
}

int StatTaskStateIndex(const char* state) {
  for (int i = 0; i < kStatTaskStates; ++i) {
    if (strcmp(kTaskStates[i], state) == 0) return i;
  }
  return -1;
}

CRingQueue<sAltiStat>& StatHistory() {
  // A function-local static, built on the first call and shared by every CAltiStat; Clear on any
  // instance resets it.
  static CRingQueue<sAltiStat> history(CAltiStat::kHistorySlots);
  return history;
}

// Construction runs Clear, so it also resets the shared history.
CAltiStat::CAltiStat() : CAltiObject(kTag) { Clear(); }

CAltiStat::~CAltiStat() { Clear(); }

// Resets m_bFirst so the next collection is stored raw, and restarts the double buffer at slot 0;
// the history ring and the process table are left alone.
void CAltiStat::Init() {
  m_bFirst = true;
  m_tLast = 0;
  m_nIndex = 0;
  m_record[0] = m_record[1] = m_previous = sAltiStat{};
}

void CAltiStat::Clear() {
  StatHistory().Reset();
  m_record[0] = m_record[1] = m_previous = sAltiStat{};
  m_procs.clear();
}

int CAltiStat::SetStatValue(const char* name, int64_t value, sAltiStat& record) {
  const int index = CounterIndex(name);
  if (index < 0) return 0;
  record.counter[index] = value;
  return 1;
}

void CAltiStat::Collect(CABMgr* db) {
  // work starts zeroed, so anything a reader fails to fill stays 0. A command pass that returns
  // early skips FinishCollection, leaving m_previous, m_bFirst and the records untouched.
  sAltiStat work{};
  if (IsCommandMode()) {
    if (!CollectFromCommand(work)) return;
  } else {
    CollectFromDb(db, work);
  }
  FinishCollection(work);
}

void CAltiStat::CollectFromDb(CABMgr* db, sAltiStat& work) {
  // All four reads share one cursor, and each prepares and finishes its own statement; the cursor
  // is opened only for a non-null db.
  CABCursor cursor;
  if (db != nullptr) cursor.Open(db);
  ReadSysstat(cursor, work);
  ReadTaskStates(cursor, work);
  ReadActiveSessions(cursor, work);
  ReadUptime(cursor);
  cursor.Close();
}

bool CAltiStat::CollectFromCommand(sAltiStat& work) {
  // The four files run in the same order as the DB statements, and the first missing one ends the
  // pass with false.
  const int sysstat = RunCmdModeSql(
      "velmar_sysstat.sql", kSysstatTag, kGatheringLog, 2, [&work](const CmdFields& f) {
        char name[128];
        velstrncpy(name, f[0].c_str(), sizeof(name));
        // atof accepts decimal or exponent text, and the cast drops the fraction: "1234.9" stores
        // 1234.
        SetStatValue(name, static_cast<int64_t>(atof(f[1].c_str())), work);
        return true;
      });
  if (sysstat == kCmdFileMissing) return false;
  const int states = RunCmdModeSql(
      "velmar_sesscnt.sql", "SESS CNT", kGatheringLog, 2, [&work](const CmdFields& f) {
        char state[kTaskStateSize];
        velstrncpy(state, f[0].c_str(), sizeof(state));
        SetTaskState(state, static_cast<uint32_t>(atoi(f[1].c_str())), work);
        return true;
      });
  if (states == kCmdFileMissing) return false;
  const int active = RunCmdModeSql(
      "velmar_sesscnt_active.sql", "SESS CNT", kGatheringLog, 1, [&work](const CmdFields& f) {
        work.activeSessions = static_cast<uint32_t>(atoi(f[0].c_str()));
        return true;
      });
  if (active == kCmdFileMissing) return false;
  const int uptime =
      RunCmdModeSql("velmar_uptime.sql", "UPTIME", kGatheringLog, 1, [](const CmdFields& f) {
        MonitorHost()->GetAgentInfo().SetDbUptime(atoi(f[0].c_str()));
        // The lambda returns false once the up time is set, as the session reader does once past
        // its row limit.
        return false;
      });
  return uptime != kCmdFileMissing;
}

void CAltiStat::FinishCollection(sAltiStat& work) {
  DebugTrace("Get CPU / MEM In...\n");
  GetDbmsCpuMem(&work.cpu, &work.mem);
  DebugTrace("CPU : %.2f / MEM : %.2f\n", work.cpu, work.mem);
  // raw keeps the cumulative counters before CalcDelta turns work into differences, and it becomes
  // m_previous. So each pass differences against the last cumulative read: data page read of 100
  // and then 150 stores 50, and m_previous holds 150.
  const sAltiStat raw = work;
  // The first pass skips CalcDelta, so it carries raw counters and the zeroed hit ratio.
  if (!m_bFirst) CalcDelta(work);
  m_tLast = time(nullptr);
  m_previous = raw;
  work.collectTime = static_cast<uint32_t>(CollectTime());
  // The record is written into the current slot; Analyze then flips m_nIndex, so Snapshot returns
  // this record.
  m_record[m_nIndex] = work;
  PrintStatus(kGatheringLog, m_nIndex);
  m_bFirst = false;
}

void CAltiStat::CalcDelta(sAltiStat& record) {
  const int64_t reads = record.counter[2];
  const int64_t gets = record.counter[4];
  // The ratio uses the cumulative values, because the differencing loop runs afterwards. Reads of
  // 20 and gets of 200 give (1 - 0.1) * 100 = 90; gets of 0 give 0 instead of a division.
  if (gets != 0) {
    record.hitRatio = (1.0f - static_cast<float>(reads) / static_cast<float>(gets)) * 100.0f;
    DebugTrace("READ : %lld / GETS : %lld\n", static_cast<long long>(reads),
               static_cast<long long>(gets));
    DebugTrace("CAHITRATIO : %.2f\n", record.hitRatio);
    MonLog(kGatheringLog, VLOG_INFO, kTag, "READ : %lld / GETS : %lld CAHITRATIO : %.2f\n",
           static_cast<long long>(reads), static_cast<long long>(gets), record.hitRatio);
  } else {
    record.hitRatio = 0.0f;
  }
  // "logon current" stays as read; a counter that went backwards gives a negative difference.
  for (int i = 1; i < kStatCounters; ++i) record.counter[i] -= m_previous.counter[i];
}

void CAltiStat::GetDbmsCpuMem(float* cpu, float* mem) {
  int cpus = 0;
  {
    OsCpuMap map;
    cpus = OsCpuGet(&map, 0, 0, 0);
  }
  // A failed or zero count becomes 1, so the division below always has a positive divisor.
  if (cpus <= 0) cpus = 1;
  // The item count logged here is the size of the table kept from the previous pass.
  MonLog(kCpuMemLog, VLOG_TRACE, "[G]", "cpu core count:[%d], itme:[%d] \n", cpus,
         static_cast<int>(m_procs.size()));
  // Only the database's processes are sampled and kept: the command line decides before
  // the rest of a process is read.
  OsProcListGetMatching(&m_procs, [](const char* full) { return IsDbProcess(LowerAscii(full)); });
  float cpuSum = 0.0f;
  float memSum = 0.0f;
  int count = 0;
  // Each process is filtered again by its stored command line, so one whose line no longer matches
  // is left out of the sums.
  for (const auto& [pid, item] : m_procs) {
    const std::string full = LowerAscii(item.full);
    if (!IsDbProcess(full)) continue;  // a command line that changed since it was read
    cpuSum += item.pcpu;
    memSum += item.pmem;
    ++count;
    MonLog(kCpuMemLog, VLOG_INFO, "[G]", "user:[%s], cpu:[%.2f], mem:[%.2f], full[%s] \n",
           item.user, item.pcpu, item.pmem, full.c_str());
    MonLog(kCpuMemLog, VLOG_INFO, "[G]", "user:[%s], sum_cpu:[%.2f], mem:[%.2f], cnt:[%d] \n",
           item.user, cpuSum, memSum, count);
  }
  // The CPU sum is spread over the cores: 150 and 50 on 4 cores give 50. Memory is summed, not
  // averaged. With no match, both outputs keep their values, which Collect's zeroed work makes 0.
  if (count > 0) {
    *cpu = cpuSum / static_cast<float>(cpus);
    *mem = memSum;
    MonLog(kCpuMemLog, VLOG_INFO, "[D]", "cpu:[%.2f], mem:[%.2f], cnt:[%d], core:[%d] \n", *cpu,
           *mem, count, cpus);
  }
  // The table stays for the next pass, so that pcpu covers the time since this sample.
}

// The record is pushed only when both conditions hold, but m_nIndex flips every time, so the next
// collection writes the other slot.
void CAltiStat::Analyze() {
  CMonitorHost* host = MonitorHost();
  if (host->GetAgentInfo().GetManagerVersion() >= kMinHistoryVersion &&
      host->m_bCollectEnable.load() == 1) {
    StatHistory().Push(m_record[m_nIndex]);
  }
  m_nIndex = 1 - m_nIndex;
}

// flag is unused. Only the definitions of item 103 are fetched, and CheckEachAlert runs only when
// at least one copy came back.
void CAltiStat::CheckAlert(int /*flag*/) {
  if (TraceOn()) MonLog(kAlertCheckLog, VLOG_TRACE, kTag, "Alert-AltiStat Start \n");
  std::vector<sAlert> copies;
  CAlertMgr* alerts = MonitorHost()->GetAlertMgr();
  if (alerts != nullptr && alerts->GetAlertItems(kSessionAlertItem, copies) > 0) {
    CheckEachAlert(*alerts, copies);
  }
  if (TraceOn()) {
    MonLog(kAlertCheckLog, VLOG_TRACE, kTag, "Alert-AltiStat End Cnt:%d \n",
           static_cast<int>(copies.size()));
  }
}

int CAltiStat::CheckEachAlert(CAlertMgr& alerts, std::vector<sAlert>& copies) {
  // This reads Snapshot, so it needs Analyze to have flipped the index. Task counts of 3, 2, 1, 0,
  // 0, 0 give a total of 6.
  const sAltiStat& record = Snapshot();
  uint32_t total = 0;
  for (uint32_t count : record.taskState) total += count;
  const uint32_t active = record.activeSessions;
  MonLog(kAlertCheckLog, VLOG_TRACE, kTag,
         "Alert-CheckEachAlert session total[%d], nActiveSess:%u \n", static_cast<int>(total),
         active);
  return CheckAlertCopies(alerts, copies, kValueInt, MonitorHost()->m_nTopAlert.load(),
                          [&](sAlert& copy) {
                            // num1 picks the measure; a copy with any other num1 keeps its nvalue
                            // as it was.
                            if (copy.num1 == 0.0f) {
                              copy.nvalue = static_cast<int32_t>(total);
                            } else if (copy.num1 == 1.0f) {
                              copy.nvalue = static_cast<int32_t>(active);
                            }
                          });
}

int CAltiStat::Send(InetSocket* sock) {
  // The mutex is held for the whole drain, end frame included.
  CMutextGuard lock(m_mutex);
  MonLog(kSendingLog, VLOG_INFO, kTag, "[Altibase SYS Status]___________________________\n");
  CRingQueue<sAltiStat>& history = StatHistory();
  // held is the count before draining, and it is what gets logged, not the number sent.
  const int held = history.Count();
  int sent = 0;
  sAltiStat record;
  // The suppression check runs before each pop, so a suppressed send leaves the remaining records
  // in the ring for a later request.
  while (!IsSendSuppressed() && history.PopCopy(&record)) {
    sock->SendHeader(kReplyRecord, 0);
    // The frame layout is 33 int64 counters, cpu, mem, six task counts, the hit ratio and the
    // collect time; activeSessions is not sent.
    for (int64_t value : record.counter) sock->PutInt64(value);
    sock->PutFloat(record.cpu);
    sock->PutFloat(record.mem);
    for (uint32_t count : record.taskState) sock->PutInt(count);
    sock->PutFloat(record.hitRatio);
    sock->PutInt(record.collectTime);
    sock->SendFlush();
    ++sent;
    if (TraceOn()) {
      MonLog(kSendingLog, VLOG_TRACE, kTag, "(%u) logon [%lld] \n", record.collectTime,
             static_cast<long long>(record.counter[0]));
    }
  }
  sock->SendHeader(kReplyEnd, 0);
  sock->SendFlush();
  MonLog(kSendingLog, VLOG_INFO, kTag, "%d \n", held);
  MonLog(kSendingLog, VLOG_INFO, kTag, "_____________________________________________________\n");
  // The result is 1 when at least one record went and 0 otherwise, not the count.
  return sent > 0 ? 1 : 0;
}

void CAltiStat::PrintStatus(const char* file, int index) {
  // index & 1 keeps any index within the two records.
  const sAltiStat& r = m_record[index & 1];
  StatusLine(file, "[Altibase SYS Status]________________________________\n");
  for (int i : kPrintOrder) {
    const char* name = kCounterNames[i];
    int length = static_cast<int>(strlen(name));
    while (length > 0 && name[length - 1] == ' ') --length;
    StatusLine(file, "%.*s : %lld\n", length, name, static_cast<long long>(r.counter[i]));
  }
  StatusLine(file, "cpu usage : %.2f\n", r.cpu);
  StatusLine(file, "mem usage : %.2f\n", r.mem);
  for (int i = 0; i < kStatTaskStates; ++i) {
    StatusLine(file, kTaskStateLabels[i], static_cast<int>(r.taskState[i]));
  }
  StatusLine(file, "cache hit ratio : %.2f\n", r.hitRatio);
  // The active-session line is written only when the console setting is 0.
  if (MonitorHost()->m_nConsole.load() == 0)
    StatusLine(file, "Active session : %u\n", r.activeSessions);
  StatusLine(file, "___________________________________________________\n");
}
