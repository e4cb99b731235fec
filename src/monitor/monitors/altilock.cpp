// altilock.cpp
#include "altilock.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "abcursor.h"
#include "agentinfo.h"
#include "cmdmode.h"
#include "debugtrace.h"
#include "monhost.h"
#include "monlog.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

constexpr char kTag[] = "LOCK";

// Reads the host's agent info on each call, so a change to the trace switch applies in the middle
// of a pass.
bool TraceOn() { return MonitorHost()->GetAgentInfo().m_bTrace != 0; }

// Lock time: database time minus first update time when there was an update and the database
// clock is past it; else 0.
uint32_t LockTime(uint32_t firstUpdate, uint32_t dbTime) {
  // Example: first update 1000 and database time 1060 give 60. Database time 990 gives 0 instead
  // of wrapping the unsigned subtraction.
  return firstUpdate != 0 && dbTime > firstUpdate ? dbTime - firstUpdate : 0;
}

}  // namespace

// Outside console mode, PrintRow also writes the lock time in parentheses after the update time.
CAltiLock::CAltiLock()
    : CAltiListObject(kTag, {"[Altibase Lock Status]_______________________________\n",
                             "[TXID] [BLOCKEDBY] [UPDATETM] [LOGFILENO] [SQLTEXT]\n",
                             "_____________________________________________________\n"}) {}

CAltiLock::~CAltiLock() { Clear(); }

// The default AlertEnv is built once, on first use, and is used whenever SetEnv left no
// environment.
const AlertEnv& CAltiLock::Env() const {
  static const AlertEnv kSystem;
  return m_pEnv != nullptr ? *m_pEnv : kSystem;
}

uint32_t CAltiLock::CorrectDbTime(uint32_t value) const {
  tm local{};
  Env().LocalTime(Env().Now(), &local);
  // The sum is done in 64 bits before the cut to 32 bits. tm_gmtoff is the host's offset at the
  // pass's Now, so a daylight-saving shift counts. Example: value 1000 on a UTC+1 host gives 1000
  // + 32400 - 3600 = 29800.
  const int64_t corrected = static_cast<int64_t>(value) + kStatementUtcOffset - local.tm_gmtoff;
  return static_cast<uint32_t>(corrected);
}

uint32_t CAltiLock::LocalDbTime() const {
  const auto now = static_cast<uint32_t>(Env().Now());
  // Each use of the local clock logs an error line that shows the value substituted.
  MonLog(kGatheringLog, VLOG_ERROR, kTag, "error dbunxitime : %u\n", now);
  return now;
}

void CAltiLock::BeginRows(uint32_t dbTime) {
  // Clearing here drops any rows left by a pass that did not reach EndRows.
  m_pending.clear();
  m_nDbTime = dbTime;
}

void CAltiLock::AddRow(const sAltiLock& fetched) {
  if (m_pending.contains(fetched.txId)) return;  // the first row of a transaction wins
  sAltiLock row = fetched;
  row.statement[sizeof(row.statement) - 1] = '\0';
  row.collectTime = CollectTime();
  // Uses m_nDbTime, so BeginRows must run before the first AddRow.
  row.lockTime = LockTime(row.firstUpdate, m_nDbTime);
  m_pending.emplace(row.txId, row);
}

void CAltiLock::EndRows() {
  // std::map iterates in ascending key order, which puts the current list in ascending transaction
  // id.
  for (const auto& [id, row] : m_pending) CurrentList().AddTail(row);
  m_pending.clear();
  PrintStatus(kGatheringLog, m_nIndex);
}

std::vector<sAltiLock> CAltiLock::SnapshotRows() {
  std::vector<sAltiLock> rows;
  CLinkList<sAltiLock>& list = SnapshotList();
  for (auto pos = list.GetHeadPosition(); pos != nullptr;) rows.push_back(*list.GetNext(pos));
  return rows;
}

uint32_t CAltiLock::ReadDbTime(CABMgr* db) {
  CABCursor cursor(nullptr, 4096);
  if (db != nullptr) cursor.Open(db);
  char statement[1024];
  snprintf(statement, sizeof(statement), "%s", kDbTimeQuery);
  cursor.SetTag("dual read");
  bool read = false;
  uint32_t value = 0;
  if (cursor.SetQuery(statement)) {
    cursor.Bind(1, &value);
    cursor.Exec();
    // Fetch returns non-zero only when a row was read. A failed query or an empty result leaves
    // read false.
    read = cursor.Fetch() != 0;
    if (read && TraceOn()) MonLog(kGatheringLog, VLOG_TRACE, kTag, "dbunxitime : %u\n", value);
    cursor.CloseCursor();
  }
  cursor.Finish();
  cursor.Close();
  // With no row read, the local clock stands in for the database time.
  return read ? CorrectDbTime(value) : LocalDbTime();
}

void CAltiLock::FetchLockRows(CABMgr* db) {
  CABCursor cursor(nullptr, 4096);
  if (db != nullptr) cursor.Open(db);
  char statement[1024];
  snprintf(statement, sizeof(statement), "%s", LockStatement());
  cursor.SetTag("v$lock read");
  if (cursor.SetQuery(statement)) {
    // The cursor zeroes every bound buffer before a fetch, so no field of a row carries over.
    sAltiLock row{};
    cursor.Bind(1, &row.txId);
    cursor.Bind(2, &row.blockTxId);
    cursor.Bind(3, &row.firstUpdate);
    cursor.Bind(4, &row.logFileNo);
    cursor.Bind(5, row.statement, sizeof(row.statement));
    cursor.Exec();
    while (cursor.Fetch()) AddRow(row);
    cursor.CloseCursor();
  }
  cursor.Finish();
  cursor.Close();
}

void CAltiLock::CollectFromDb(CABMgr* db) {
  CurrentList().RemoveAll();
  // The database time is read before the lock rows because AddRow computes each lock time against
  // it.
  BeginRows(ReadDbTime(db));
  FetchLockRows(db);
  EndRows();
}

void CAltiLock::CollectFromCommand() {
  CurrentList().RemoveAll();
  // The read flag tells a missing row apart from a value of 0.
  bool read = false;
  uint32_t value = 0;
  const int timeRun =
      RunCmdModeSql("velmar_locktime.sql", "LOCK TIME", kGatheringLog, 1, [&](const CmdFields& f) {
        value = static_cast<uint32_t>(atoi(f[0].c_str()));
        read = true;
        if (TraceOn()) MonLog(kGatheringLog, VLOG_TRACE, kTag, "dbunxitime : %u\n", value);
        // Returning false stops the script after its first row, which carries the time.
        return false;
      });
  // A missing time script leaves the current list empty, skips the lock script and skips the
  // status print.
  if (timeRun == kCmdFileMissing) return;
  BeginRows(read ? CorrectDbTime(value) : LocalDbTime());
  const int lockRun =
      RunCmdModeSql("velmar_lock.sql", kTag, kGatheringLog, 5, [this](const CmdFields& f) {
        sAltiLock row{};
        // Ids and file numbers as 64-bit integers and the time as an unsigned number: a
        // double would merge ids above 2^53, an int would overflow after 2038. A field that
        // is no number (the "-" of a missing file number) reads as 0.
        row.txId = strtoll(f[0].c_str(), nullptr, 10);
        row.blockTxId = strtoll(f[1].c_str(), nullptr, 10);
        row.firstUpdate = static_cast<uint32_t>(strtoul(f[2].c_str(), nullptr, 10));
        row.logFileNo = strtoll(f[3].c_str(), nullptr, 10);
        velstrncpy(row.statement, f[4].c_str(), sizeof(row.statement));
        AddRow(row);
        return true;
      });
  // A missing lock script drops the collected rows. The current list stays empty and no status is
  // printed.
  if (lockRun == kCmdFileMissing) {
    m_pending.clear();
    return;
  }
  EndRows();
}

// The flag is ignored.
void CAltiLock::CheckAlert(int /*flag*/) { CheckAlertWith(MonitorHost()->GetAlertMgr()); }

void CAltiLock::CheckAlertWith(CAlertMgr* alerts) {
  if (TraceOn()) MonLog(kAlertCheckLog, VLOG_TRACE, kTag, "AltiLock Alert Start \n");
  if (alerts != nullptr) {
    for (const uint32_t item : {kAlertLockCount, kAlertLockTime}) {
      std::vector<sAlert> copies;
      // GetAlertItems fills the copies, and an item is evaluated only when it has at least one
      // copy.
      if (alerts->GetAlertItems(static_cast<int>(item), copies) > 0) {
        CheckEachAlert(*alerts, copies, static_cast<int>(item));
      }
    }
  }
  if (TraceOn()) MonLog(kAlertCheckLog, VLOG_TRACE, kTag, "AltiLock Alert End \n");
}

int CAltiLock::CheckEachAlert(CAlertMgr& alerts, std::vector<sAlert>& copies, int item) {
  if (item != static_cast<int>(kAlertLockCount) && item != static_cast<int>(kAlertLockTime)) {
    DebugTrace("Unknown Alert Item.\n");
    return 0;
  }
  CLinkList<sAltiLock>& snapshot = SnapshotList();
  // Counts the snapshot list, not the list being collected.
  const int count = snapshot.GetCount();
  float longest = 0.0f;
  int64_t longestTx = 0;
  // Only the lock-time item scans the rows. For the lock-count item, the longest time and its
  // transaction stay 0.
  if (item == static_cast<int>(kAlertLockTime)) {
    for (auto pos = snapshot.GetHeadPosition(); pos != nullptr;) {
      const sAltiLock& row = *snapshot.GetNext(pos);
      if (static_cast<float>(row.lockTime) <= longest) continue;  // equal: the lower id stays
      longest = static_cast<float>(row.lockTime);
      longestTx = row.txId;
      MonLog(kAlertCheckLog, VLOG_TRACE, kTag, "sessid:%lld, Locktime:%.2f \n",
             static_cast<long long>(longestTx), static_cast<double>(longest));
    }
  }
  // Keeps the low 32 bits of the transaction id. Example: id 0x100000005 gives 5.
  const auto subValue = static_cast<int32_t>(static_cast<uint64_t>(longestTx) & 0xffffffffu);
  sCopyCheck options;
  options.clear = count == 0 ? 1 : 0;
  // Points at a local that lives through the CheckAlertCopies call below.
  if (item == static_cast<int>(kAlertLockTime)) options.subValue = &subValue;
  options.evaluated = [](const sAlert& copy) {
    if (TraceOn()) {
      MonLog(kAlertCheckLog, VLOG_TRACE, kTag, "AltiLock CheckEachAlert End item:%d\n",
             static_cast<int>(copy.item));
    }
  };
  options.fired = [](const sAlert& copy, const sAlert& top) {
    MonLog(kAlertCheckLog, VLOG_TRACE, "Alert",
           "occur Evt id:%lld, name:%s, item:%u, severe:%u, alert:%u, occur:%d, thresh:%0.2f, "
           "top id:%lld, name:%s, item:%u, severe:%u\n",
           static_cast<long long>(copy.myid), copy.name, copy.item, copy.severe, copy.alert,
           copy.occur, static_cast<double>(copy.thr), static_cast<long long>(top.myid), top.name,
           top.item, top.severe);
  };
  // The lock count is compared as an integer and the longest lock time as a float.
  const int valueType = item == static_cast<int>(kAlertLockCount) ? kValueInt : kValueFloat;
  return CheckAlertCopies(
      alerts, copies, valueType, MonitorHost()->m_nTopAlert.load(),
      [&](sAlert& copy) {
        if (TraceOn()) {
          MonLog(kAlertCheckLog, VLOG_TRACE, kTag, "AltiLock CheckEachAlert start item:%d\n", item);
        }
        copy.nvalue = count;
        copy.fvalue = longest;
        copy.nsubvalue = subValue;
      },
      options);
}

// sock is dereferenced without a check and must not be null. Always returns 0.
int CAltiLock::Send(InetSocket* sock) {
  SendSnapshot(*sock, MonitorHost()->MaxLock());
  return 0;
}

void CAltiLock::PutRow(InetSocket& sock, const sAltiLock& row) {
  sock.PutInt64(row.txId);
  sock.PutInt64(row.blockTxId);
  // firstUpdate is sent as a signed 32-bit value, and lockTime is not sent.
  sock.PutInt(static_cast<int32_t>(row.firstUpdate));
  sock.PutInt64(row.logFileNo);
  sock.PutString(row.statement, sizeof(row.statement));
  sock.PutInt(row.collectTime);
}

void CAltiLock::PrintRow(const char* file, const sAltiLock& row) {
  // Console mode prints without the lock time.
  if (MonitorHost()->m_nConsole.load() != 0) {
    StatusLine(file, "[%lld] %lld / %d / %lld / %s\n", static_cast<long long>(row.txId),
               static_cast<long long>(row.blockTxId), static_cast<int>(row.firstUpdate),
               static_cast<long long>(row.logFileNo), row.statement);
    return;
  }
  StatusLine(file, "[%lld] %lld / %d(%d) / %lld / %s\n", static_cast<long long>(row.txId),
             static_cast<long long>(row.blockTxId), static_cast<int>(row.firstUpdate),
             static_cast<int>(row.lockTime), static_cast<long long>(row.logFileNo), row.statement);
}
