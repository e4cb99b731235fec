// altits.cpp
#include "altits.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "abcursor.h"
#include "agentinfo.h"
#include "cmdmode.h"
#include "cmdvalue.h"
#include "monhost.h"
#include "monlog.h"
#include "selfdiagmgr.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

// Used three ways: as the tag of this file's log lines, as the list tag passed to CAltiListObject,
// and as the run tag of the command-mode tablespace query.
constexpr char kTag[] = "TS";
constexpr char kTsLog[] = "altits.log";
// Tags the per-copy trace lines of CheckEachAlert and its fired callback, so they can be told
// apart from the pass-level "TS" lines.
constexpr char kCheckTag[] = "CheckEachAlert";

// One usage query: its DB-mode statement, its command-mode file, and the texts of its log.
struct sUsageQuery {
  // Tag given to the cursor before the DB-mode statement runs.
  const char* dbTag;
  // Name of the file in the command-mode SQL directory. The command text is written to it and then
  // run through isql.
  const char* fileName;
  // Run tag of the command-mode query. It also tags the line logged when the file cannot be
  // written.
  const char* cmdTag;
  // printf format of the info line logged with the limited value. It must take exactly one double.
  const char* resultLine;
};

// Chosen by AddWithUsage for every type that IsMemoryType rejects, including the undo type 7.
constexpr sUsageQuery kDiskUsage = {"v$datafiles readi, V$TABLESPACES read, V$UDSEGS read",
                                    "velmar_tssizeusage.sql", "TSSIZE USAGE",
                                    "CollectTsUsageSize - ret [%.2f] \n"};
// Chosen for the memory types 0, 1, 2 and 8.
constexpr sUsageQuery kMemUsage = {"v$mem_tablespaces read,V$DATABASE read, V$TABLESPACES read",
                                   "velmar_memtssize.sql", "MEMTSSIZE",
                                   "CollectMemTsSize - ret [%.2f] \n"};

// A usage from the database limited to 0 to 100 (NaN counts as 0).
float LimitUsage(float value) {
  // The negated comparison also catches NaN, because NaN > 0 is false. For example, -3.2 and NaN
  // give 0, 150 gives 100, and 42.5 stays 42.5.
  if (!(value > 0.0f)) return 0.0f;
  return value > 100.0f ? 100.0f : value;
}

// Runs one usage query, with statement on db in DB mode, or written with command into its file
// and run through isql; the limited value, 0 when none came. A command file that cannot be
// written is not run: it would still hold another tablespace's query.
float RunUsageQuery(CABMgr* db, const sUsageQuery& query, const char* statement,
                    const char* command) {
  // got separates "no row came" from "a row whose value is 0". Without a row the result is 0 and
  // no result line is logged.
  float value = 0.0f;
  bool got = false;
  if (!CAltiObject::IsCommandMode()) {
    CABCursor cursor(nullptr, 4096);
    // A null db leaves the cursor unopened; the remaining cursor calls still run.
    if (db != nullptr) cursor.Open(db);
    cursor.SetTag(query.dbTag);
    if (cursor.SetQuery(statement)) {
      // The value is bound as column 1 before Exec, so the single Fetch writes the first row's
      // value straight into it.
      cursor.Bind(1, &value);
      cursor.Exec();
      got = cursor.Fetch() != 0;
      cursor.CloseCursor();
    }
    // Finish and Close run whether or not SetQuery succeeded, so the cursor is always released.
    cursor.Finish();
    cursor.Close();
  } else {
    const sCmdModeEnv env = AppCmdModeEnv();
    if (!WriteSqlFile(env.workDir, query.fileName, command)) {
      // The logged path is workDir, kCmdModeSqlDir and the file name joined together.
      MonLog(kGatheringLog, VLOG_ERROR, query.cmdTag, "file write fail path[%s%s%s]\n", env.workDir,
             kCmdModeSqlDir, query.fileName);
      return 0.0f;
    }
    // One field is expected per row. The callback returns false after the first row it sees, while
    // CollectFromCommand's returns true to take every row.
    RunCmdModeSql(env, query.fileName, query.cmdTag, kGatheringLog, 1, [&](const CmdFields& f) {
      // A field that is not a number reads as 0 through atof, but got is still set, so that 0 is
      // limited and logged like a real value.
      value = static_cast<float>(atof(f[0].c_str()));
      got = true;
      return false;
    });
  }
  if (!got) return 0.0f;
  value = LimitUsage(value);
  MonLog(kTsLog, VLOG_INFO, kTag, query.resultLine, static_cast<double>(value));
  return value;
}

}  // namespace

// The DECODE picks the formula by type. Type 7 divides the summed extent pages of V$UDSEGS and
// V$TSSEGS by D.MAX; any other type divides ALLOCATED_PAGE_COUNT by D.MAX. D.MAX sums each
// datafile's MAXSIZE, or its CURRSIZE when MAXSIZE is 0. For example, files with MAXSIZE 1000 and
// with MAXSIZE 0 and CURRSIZE 500 give 1500, and 300 allocated pages then give 20.00.
float CollectTsUsageSize(CABMgr* db, uint32_t id, int32_t type) {
  MonLog(kTsLog, VLOG_INFO, kTag, "CollectTsUsageSize start : TSID(%u) TYPE(%d)\n", id, type);
  // The id is formatted with %d in both texts, so it is passed as int.
  const int tsId = static_cast<int>(id);
  char statement[1024];
  snprintf(statement, sizeof(statement),
           "SELECT DECODE(%d,7,ROUND(((SELECT SUM(TOTAL_EXTENT_COUNT * PAGE_COUNT_IN_EXTENT) FROM "
           "V$UDSEGS) + (SELECT SUM(TOTAL_EXTENT_COUNT * PAGE_COUNT_IN_EXTENT)FROM V$TSSEGS)) / "
           "D.MAX * 100,2), ROUND(ALLOCATED_PAGE_COUNT / D.MAX * 100, 2)) FROM V$TABLESPACES T, "
           "(SELECT SPACEID, SUM(DECODE(MAXSIZE, 0, CURRSIZE, MAXSIZE)) AS MAX FROM V$DATAFILES "
           "GROUP BY SPACEID) D WHERE T.ID = D.SPACEID AND D.SPACEID = %d ",
           type, tsId);
  // The command-mode text selects the same value through TO_CHAR, followed by the literals '|' and
  // '^$'. It ends with "exit;" so isql leaves after the one statement.
  char command[1024];
  snprintf(command, sizeof(command),
           "SELECT TO_CHAR(DECODE(%d,7,ROUND(((SELECT SUM(TOTAL_EXTENT_COUNT * "
           "PAGE_COUNT_IN_EXTENT) FROM V$UDSEGS) + (SELECT SUM(TOTAL_EXTENT_COUNT * "
           "PAGE_COUNT_IN_EXTENT)FROM V$TSSEGS)) / D.MAX * 100,2), ROUND(ALLOCATED_PAGE_COUNT / "
           "D.MAX * 100, 2)))|| '|' || '^$' FROM V$TABLESPACES T, (SELECT SPACEID, "
           "SUM(DECODE(MAXSIZE, 0, CURRSIZE, MAXSIZE)) AS MAX FROM V$DATAFILES GROUP BY SPACEID) D "
           "WHERE T.ID = D.SPACEID AND D.SPACEID = %d;\nexit; ",
           type, tsId);
  return RunUsageQuery(db, kDiskUsage, statement, command);
}

// Used bytes are (ALLOC_PAGE_COUNT - FREE_PAGE_COUNT) * PAGE_SIZE, divided by MAXSIZE. When
// MAXSIZE equals the fixed value in the DECODE, the divisor is V$DATABASE's MEM_MAX_DB_SIZE
// instead. For example, 1000 allocated and 200 free pages of 32768 bytes give 26214400 bytes,
// which against a MAXSIZE of 104857600 gives 25.00.
float CollectMemTsSize(CABMgr* db, uint32_t id) {
  MonLog(kTsLog, VLOG_INFO, kTag, "CollectMemTsSize start : TSID(%u) \n", id);
  const int tsId = static_cast<int>(id);
  char statement[1024];
  snprintf(statement, sizeof(statement),
           "SELECT DECODE(MAXSIZE,140737488322560, ROUND((M.ALLOC_PAGE_COUNT - M.FREE_PAGE_COUNT) "
           "* T.PAGE_SIZE /D.MEM_MAX_DB_SIZE * 100,2), ROUND((M.ALLOC_PAGE_COUNT - "
           "M.FREE_PAGE_COUNT) * T.PAGE_SIZE /MAXSIZE * 100,2)) FROM V$DATABASE D, V$TABLESPACES "
           "T, V$MEM_TABLESPACES M WHERE T.ID = M.SPACE_ID AND M.SPACE_ID = %d ",
           tsId);
  char command[1024];
  snprintf(
      command, sizeof(command),
      "SELECT TO_CHAR(DECODE(MAXSIZE,140737488322560, ROUND((M.ALLOC_PAGE_COUNT - "
      "M.FREE_PAGE_COUNT) * T.PAGE_SIZE /D.MEM_MAX_DB_SIZE * 100,2), ROUND((M.ALLOC_PAGE_COUNT "
      "- M.FREE_PAGE_COUNT) * T.PAGE_SIZE /MAXSIZE * 100,2)))|| '|' || '^$' FROM V$DATABASE "
      "D, V$TABLESPACES T, V$MEM_TABLESPACES M WHERE T.ID = M.SPACE_ID AND M.SPACE_ID = "
      "%d;\nexit; ",
      tsId);
  return RunUsageQuery(db, kMemUsage, statement, command);
}

float CollectTsSize(CABMgr* db, uint32_t id) {
  MonLog(kTsLog, VLOG_INFO, kTag, "CollectTsSize start\n");
  const int tsId = static_cast<int>(id);
  // Both start at 0, so a query that fails or returns no row leaves them at 0 for the replacement
  // below.
  int64_t maxSize = 0;
  int64_t curSize = 0;
  if (!CAltiObject::IsCommandMode()) {
    char statement[256];
    snprintf(statement, sizeof(statement),
             "SELECT MAX(maxsize), SUM(currsize) FROM v$datafiles WHERE spaceid = %d ", tsId);
    CABCursor cursor(nullptr, 4096);
    if (db != nullptr) cursor.Open(db);
    cursor.SetTag("v$datafiles read");
    if (cursor.SetQuery(statement)) {
      cursor.Bind(1, &maxSize);
      cursor.Bind(2, &curSize);
      cursor.Exec();
      // The Fetch result is not checked: without a row, both values keep their initial 0.
      cursor.Fetch();
      cursor.CloseCursor();
    }
    cursor.Finish();
    cursor.Close();
  } else {
    char command[512];
    snprintf(command, sizeof(command),
             "SELECT TO_CHAR(MAX(maxsize))|| '|' || '^' || TO_CHAR(SUM(currsize))|| '|' || '^$' as "
             "currsize FROM v$datafiles WHERE spaceid = %d;\nexit; ",
             tsId);
    const sCmdModeEnv env = AppCmdModeEnv();
    if (WriteSqlFile(env.workDir, "velmar_tssize.sql", command)) {
      // The first field is the largest maxsize and the second the summed currsize, in the order
      // the command selects them.
      RunCmdModeSql(env, "velmar_tssize.sql", "TSSIZE", kGatheringLog, 2, [&](const CmdFields& f) {
        maxSize = strtoll(f[0].c_str(), nullptr, 10);
        curSize = strtoll(f[1].c_str(), nullptr, 10);
        return false;
      });
    }
  }
  // Zeros are replaced by 1 so the division is always defined. With no row at all, both become 1
  // and the result is 100. A maxsize of 0 with currsize 500 gives 500/1*100 = 50000, which is
  // limited to 100.
  if (maxSize == 0) maxSize = 1;
  if (curSize == 0) curSize = 1;
  const float used =
      static_cast<float>(static_cast<double>(curSize) / static_cast<double>(maxSize) * 100.0);
  const float result = LimitUsage(used);
  // The used figure is logged before limiting and truncated to an integer, so it can exceed the
  // limited result.
  MonLog(kTsLog, VLOG_INFO, kTag, "CollectTsSize - ret [%.2f] used[%lld] cur[%lld] Max[%lld]\n",
         static_cast<double>(result), static_cast<long long>(used), static_cast<long long>(curSize),
         static_cast<long long>(maxSize));
  return result;
}

// ---- CAltiTs ----

CAltiTs::CAltiTs()
    : CAltiListObject(
          kTag, {"[Altibase TS Status]_________________________________\n",
                 "[TSID] [TSNAME] [TSSTAT] [DFCOUNT] [TOTPAGE] [EXTPAGE] [ALLOCPAGE] [PAGESIZE] "
                 "[NEXTFIELD] [TSTYPE] [STAT] [TYPE]\n",
                 "_____________________________________________________\n"}) {}

// Clear also empties the pending self-diagnosis entries before the base list is cleared.
CAltiTs::~CAltiTs() { Clear(); }

void CAltiTs::Clear() {
  m_selfDiag.clear();
  CAltiListObject::Clear();
}

// Each table bit set in state appends its name and ", "; bits missing from the table are ignored.
// For example, 0x6 gives "ONLINE, BACKUP", and 0 appends nothing.
void CAltiTs::StateToText(std::string& text, uint32_t state) {
  static constexpr struct {
    uint32_t bit;
    const char* text;
  } kStates[] = {{0x1, "OFFLINE, "},
                 {0x2, "ONLINE, "},
                 {0x4, "BACKUP, "},
                 {0x80, "DROPPED, "},
                 {0x400, "DISCARDED, "}};
  std::string texts;
  for (const auto& s : kStates) {
    if ((state & s.bit) != 0) texts += s.text;
  }
  // Removes the trailing ", " left by the last name appended. The empty check keeps resize from
  // running on a state with no known bits.
  if (!texts.empty()) texts.resize(texts.size() - 2);
  text += texts;
}

// The type indexes the table directly. For example, 4 appends "DISK USER DATA", while a negative
// type or one of 9 or more appends nothing.
void CAltiTs::TypeToText(std::string& text, int32_t type) {
  static const char* const kTypes[] = {
      "MEMORY SYSTEM DICTIONARY", "MEMORY SYSTEM DATA", "MEMORY USER DATA",
      "DISK SYSTEM DATA",         "DISK USER DATA",     "DISK SYSTEM TEMP",
      "DISK USER TEMP",           "DISK SYSTEM UNDO",   "VOLATIME USER DATA"};
  if (type >= 0 && type < static_cast<int32_t>(std::size(kTypes))) text += kTypes[type];
}

// Decides which usage query AddWithUsage runs: these four types go to CollectMemTsSize, all others
// to CollectTsUsageSize.
bool CAltiTs::IsMemoryType(int32_t type) {
  return type == 0 || type == 1 || type == 2 || type == 8;
}

// The texts are copied with velstrncpy into the fixed fields, so a longer text is cut to the field
// size.
void CAltiTs::FinishRow(sAltiTs& row) {
  std::string state;
  StateToText(state, row.state);
  velstrncpy(row.stateText, state.c_str(), sizeof(row.stateText));
  std::string type;
  TypeToText(type, row.type);
  velstrncpy(row.typeText, type.c_str(), sizeof(row.typeText));
  row.collectTime = static_cast<uint32_t>(CollectTime());
}

// Runs one usage query per row, so a pass over N tablespaces runs N+1 queries. CollectFromDb calls
// it only after its list cursor is closed.
void CAltiTs::AddWithUsage(std::vector<sAltiTs>& rows, CABMgr* db) {
  for (sAltiTs& row : rows) {
    row.usage = IsMemoryType(row.type) ? CollectMemTsSize(db, row.id)
                                       : CollectTsUsageSize(db, row.id, row.type);
    CurrentList().AddTail(row);
  }
}

void CAltiTs::CollectFromDb(CABMgr* db) {
  // The list is emptied first, so a pass whose query fails leaves an empty list rather than the
  // previous rows.
  CurrentList().RemoveAll();
  std::vector<sAltiTs> rows;
  CABCursor cursor(nullptr, 4096);
  if (db != nullptr) cursor.Open(db);
  cursor.SetTag("v$tablespace read");
  if (cursor.SetQuery(kTsQuery)) {
    // One zeroed row is bound once, and every Fetch overwrites it. Each fetched row is therefore
    // copied before the next Fetch.
    sAltiTs row{};
    cursor.Bind(1, &row.id);
    cursor.Bind(2, row.name, sizeof(row.name));
    cursor.Bind(3, &row.state);
    cursor.Bind(4, &row.datafileCount);
    cursor.Bind(5, &row.totalPages);
    cursor.Bind(6, &row.extentPages);
    cursor.Bind(7, &row.allocPages);
    cursor.Bind(8, &row.pageSize);
    cursor.Bind(9, &row.nextFileId);
    cursor.Bind(10, &row.type);
    cursor.Exec();
    while (cursor.Fetch()) {
      sAltiTs fetched = row;
      FinishRow(fetched);
      rows.push_back(fetched);
    }
    cursor.CloseCursor();
  }
  cursor.Finish();
  cursor.Close();
  // Rows reach the current list only here, after the cursor is closed and each usage has been
  // computed.
  AddWithUsage(rows, db);
  PrintStatus(kGatheringLog, m_nIndex);
}

void CAltiTs::CollectFromCommand() {
  CurrentList().RemoveAll();
  std::vector<sAltiTs> rows;
  // Ten fields are expected per output line, read in the same order as the columns of kTsQuery.
  const int result =
      RunCmdModeSql("velmar_ts.sql", kTag, kGatheringLog, 10, [&rows](const CmdFields& f) {
        sAltiTs row{};
        row.id = static_cast<uint32_t>(atoi(f[0].c_str()));
        velstrncpy(row.name, f[1].c_str(), sizeof(row.name));
        row.state = static_cast<uint32_t>(atoi(f[2].c_str()));
        row.datafileCount = static_cast<uint32_t>(atoi(f[3].c_str()));
        // The page counts go through CmdInt64, so exponent forms such as "1.5E+10" read as whole
        // numbers.
        row.totalPages = CmdInt64(f[4]);
        row.extentPages = static_cast<uint32_t>(atoi(f[5].c_str()));
        row.allocPages = CmdInt64(f[6]);
        row.pageSize = static_cast<uint32_t>(atoi(f[7].c_str()));
        row.nextFileId = static_cast<uint32_t>(atoi(f[8].c_str()));
        row.type = atoi(f[9].c_str());
        FinishRow(row);
        rows.push_back(row);
        // Returning true keeps reading, so every tablespace line is collected.
        return true;
      });
  // When the command file is missing, the pass ends here: the list stays empty and no status is
  // printed.
  if (result == kCmdFileMissing) return;
  // A null db makes each usage query write and run its own command file.
  AddWithUsage(rows, nullptr);
  PrintStatus(kGatheringLog, m_nIndex);
}

// Copies the snapshot list, not the list being collected, so the caller gets the rows that alerts
// are checked against.
std::vector<sAltiTs> CAltiTs::SnapshotRows() {
  std::vector<sAltiTs> rows;
  CLinkList<sAltiTs>& list = SnapshotList();
  for (auto pos = list.GetHeadPosition(); pos != nullptr;) rows.push_back(*list.GetNext(pos));
  return rows;
}

void CAltiTs::CheckAlert(int /*flag*/) {
  CMonitorHost* host = MonitorHost();
  // The flag is not used: alerts are always evaluated through the host's alert manager and
  // self-diagnosis manager.
  CheckAlertWith(host->GetAlertMgr(), host->GetSelfDiagMgr());
}

void CAltiTs::CheckAlertWith(CAlertMgr* alerts, CSelfDiagMgr& selfDiag) {
  MonLog(kTsLog, VLOG_TRACE, kTag, "[Alert]Start..\n");
  CMonitorHost* host = MonitorHost();
  std::vector<sAlert> copies;
  // copies holds the tablespace alert definitions, and covered runs parallel to it. With no
  // manager both stay empty, so every row counts as uncovered.
  if (alerts != nullptr) alerts->GetAlertItems(static_cast<int>(kAlertTablespace), copies);
  std::vector<bool> covered(copies.size(), false);
  CLinkList<sAltiTs>& snapshot = SnapshotList();
  for (auto pos = snapshot.GetHeadPosition(); pos != nullptr;) {
    CheckEachAlert(alerts, *snapshot.GetNext(pos), copies, covered);
  }
  // A definition whose tablespace is gone recovers. A pass that read no tablespace at all
  // (the database could not be read) says nothing about any of them.
  if (alerts != nullptr && !snapshot.IsEmpty()) {
    std::vector<sAlert> uncovered;
    for (size_t i = 0; i < copies.size(); ++i) {
      if (!covered[i]) uncovered.push_back(copies[i]);
    }
    sCopyCheck options;
    options.clear = 1;
    // The uncovered definitions are evaluated with the clear flag and a value of 0.
    CheckAlertCopies(
        *alerts, uncovered, kValueFloat, host->m_nTopAlert.load(),
        [](sAlert& copy) { copy.fvalue = 0.0f; }, options);
  }
  // Entries gathered by CheckEachAlert during this pass are handed over in one call and then
  // dropped, so the next pass starts empty.
  if (!m_selfDiag.empty()) {
    selfDiag.SelfDiagCheckByItem(m_selfDiag, kSelfDiagType);
    m_selfDiag.clear();
  }
}

int CAltiTs::CheckEachAlert(CAlertMgr* alerts, const sAltiTs& row, std::vector<sAlert>& copies,
                            std::vector<bool>& covered) {
  MonLog(kTsLog, VLOG_TRACE, kTag, "[Alert]CheckEachAlert Start..\n");
  CMonitorHost* host = MonitorHost();
  std::vector<sAlert> covering;
  std::vector<size_t> where;
  for (size_t i = 0; i < copies.size(); ++i) {
    sAlert& copy = copies[i];
    // occur is reset on every copy for every row, because the copies persist across the rows of a
    // pass.
    copy.occur = 0;
    MonLog(kTsLog, VLOG_TRACE, kCheckTag, "[Alert]tsid:%u, num2:%f, tsname:%s, str2:%s\n", row.id,
           static_cast<double>(copy.num2), row.name, copy.str2);
    // A num2 of 0 or more is a tablespace id, compared as a float: num2 3.0 matches id 3. A
    // negative num2 selects matching by the name in str2.
    const bool byId = copy.num2 >= 0.0f && copy.num2 == static_cast<float>(row.id);
    // The comparison stops at the size of the name field, 64 characters.
    const bool byName = copy.num2 < 0.0f && strncmp(row.name, copy.str2, sizeof(row.name)) == 0;
    if (!byId && !byName) continue;
    // The matching copy is evaluated on its own, and its index is kept so the result can be
    // written back.
    covering.push_back(copy);
    where.push_back(i);
  }
  int result = 0;
  if (alerts != nullptr && !covering.empty()) {
    sCopyCheck options;
    options.fired = [](const sAlert& copy, const sAlert&) {
      MonLog(kTsLog, VLOG_TRACE, kCheckTag,
             "occur Evt id:%lld, name:%s, item:%u, severe:%u, alert:%u, occur:%d, thresh:%0.2f \n",
             static_cast<long long>(copy.myid), copy.name, copy.item, copy.severe, copy.alert,
             copy.occur, static_cast<double>(copy.thr));
    };
    result = CheckAlertCopies(
        *alerts, covering, kValueFloat, host->m_nTopAlert.load(),
        [&row](sAlert& copy) { copy.fvalue = row.usage; }, options);
    // Writing the evaluated copies back lets later rows and the clear pass see their updated
    // state. Marking them covered keeps them out of that clear pass.
    for (size_t k = 0; k < where.size(); ++k) {
      copies[where[k]] = covering[k];
      covered[where[k]] = true;
    }
  }
  // Only a row that no definition covers goes to self-diagnosis, and only while the host's switch
  // is on.
  if (covering.empty() && host->m_nSelf.load() != 0) {
    AddSelfDiagItem(row.name, static_cast<int32_t>(kAlertTablespace), kSelfDiagType, row.usage);
  }
  return result;
}

void CAltiTs::AddSelfDiagItem(const char* name, int32_t item, int32_t type, float usage) {
  CMonitorHost* host = MonitorHost();
  // Once 10000 entries are pending, further ones are dropped until CheckAlertWith hands the list
  // over.
  if (host->m_nSelf.load() == 0 || m_selfDiag.size() >= kMaxSelfDiag) return;
  sSelfDiag entry{};
  // Each entry carries the agent's database id as its list id and the tablespace name as its
  // message.
  entry.listid = host->GetAgentInfo().GetDbId();
  entry.alertitem = item;
  entry.mytype = type;
  entry.fValue = usage;
  velstrncpy(entry.mymsg, name, sizeof(entry.mymsg));
  m_selfDiag.push_back(entry);
}

void CAltiTs::PutRow(InetSocket& sock, const sAltiTs& row) {
  // The 14 fields go out in struct order. Ids, counts and sizes are sent as 32-bit ints, the page
  // totals as 64-bit, and the texts at their full field widths. The receiver must read them in
  // this order.
  sock.PutInt(static_cast<int32_t>(row.id));
  sock.PutString(row.name, sizeof(row.name));
  sock.PutInt(static_cast<int32_t>(row.state));
  sock.PutInt(static_cast<int32_t>(row.datafileCount));
  sock.PutInt64(row.totalPages);
  sock.PutInt(static_cast<int32_t>(row.extentPages));
  sock.PutInt64(row.allocPages);
  sock.PutInt(static_cast<int32_t>(row.pageSize));
  sock.PutInt(static_cast<int32_t>(row.nextFileId));
  sock.PutInt(row.type);
  sock.PutFloat(row.usage);
  sock.PutString(row.stateText, sizeof(row.stateText));
  sock.PutString(row.typeText, sizeof(row.typeText));
  sock.PutInt(static_cast<int32_t>(row.collectTime));
}

void CAltiTs::PrintRow(const char* file, const sAltiTs& row) {
  // One line per row: the fields in struct order separated by " / ", with the usage at two
  // decimals.
  StatusLine(file, "[%d] %s / %d / %d / %lld / %d / %lld / %d / %d / %d / %.2f / %s / %s\n",
             static_cast<int>(row.id), row.name, static_cast<int>(row.state),
             static_cast<int>(row.datafileCount), static_cast<long long>(row.totalPages),
             static_cast<int>(row.extentPages), static_cast<long long>(row.allocPages),
             static_cast<int>(row.pageSize), static_cast<int>(row.nextFileId), row.type,
             static_cast<double>(row.usage), row.stateText, row.typeText);
}
