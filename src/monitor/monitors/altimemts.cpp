// altimemts.cpp
#include "altimemts.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "abcursor.h"
#include "agentinfo.h"
#include "cmdmode.h"
#include "cmdmodesql.h"
#include "cmdvalue.h"
#include "monhost.h"
#include "monlog.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

// The tag given to the list object; the command-mode run and its log lines use kRunTag, which is
// spelled differently.
constexpr char kTag[] = "MEMSTS";
constexpr char kRunTag[] = "MEMTS";

// The command-mode statement around its maximum-size column.
constexpr char kCommandHead[] =
    "SELECT TO_CHAR(space_id)|| '|' || '^' || TO_CHAR(autoextend_mode)|| '|' || '^' || "
    "TO_CHAR(autoextend_nextsize)|| '|' || '^' || ";
// CommandText joins this to kCommandHead with the maximum-size column between them. The head ends
// with "|| " and the tail starts with "|| ", so the column must be a SQL expression that can stand
// bare between two concatenation operators. The text ends with an exit statement, so the command
// tool leaves after this one query.
constexpr char kCommandTail[] =
    "|| '|' || '^' || TO_CHAR(current_size)|| '|' || '^' || TO_CHAR(dbfile_size)|| '|' || '^' || "
    "TO_CHAR(alloc_page_count)|| '|' || '^' || TO_CHAR(free_page_count)|| '|' || '^' || "
    "TO_CHAR(restore_type)|| '|' || '^' || TO_CHAR(high_limit_page)|| '|' || '^' || "
    "TO_CHAR(page_count_per_file)|| '|' || '^' || TO_CHAR(page_count_in_disk)|| '|' || '^' || "
    "TO_CHAR(space_status)|| '|' || '^$' as space_status FROM v$mem_tablespaces a, v$database "
    "b;\nexit; ";
// The statement buffer of the command text; a longer text is not written.
constexpr size_t kCommandTextSize = 1024;

// Runs query on cursor under tag: bind(cursor, row) binds the columns to row after the query is
// set, then take(row) gets every fetched row.
template <typename Row, typename Bind, typename Take>
void FetchRows(CABCursor& cursor, const char* tag, const char* query, Bind bind, Take take) {
  // Every fetch writes into this one zeroed buffer, so take sees each row in the same object and
  // must not hold on to a reference to it past its call.
  Row row{};
  cursor.SetTag(tag);
  // When the query cannot be set, binding and fetching are skipped. Finish runs on both paths,
  // because CollectFromDb reuses the same cursor for a second FetchRows.
  if (cursor.SetQuery(query)) {
    // Binding comes after SetQuery and before Exec; that is the order this helper's callers depend
    // on.
    bind(cursor, row);
    cursor.Exec();
    while (cursor.Fetch()) take(row);
    cursor.CloseCursor();
  }
  cursor.Finish();
}

// Column 1 receives the status bits, column 2 the description, bounded by the size of desc.
void BindStatus(CABCursor& cursor, sAltiMemTsStatus& entry) {
  cursor.Bind(1, &entry.status);
  cursor.Bind(2, entry.desc, sizeof(entry.desc));
}

// The positions follow kMainQuery's select list; position 4 is the version-dependent column.
// statusText and collectTime are not bound because AddRow fills them in.
void BindMemTs(CABCursor& cursor, sAltiMemTs& row) {
  cursor.Bind(1, &row.spaceId);
  cursor.Bind(2, &row.autoExtendMode);
  cursor.Bind(3, &row.autoExtendNext);
  cursor.Bind(4, &row.maxSize);
  cursor.Bind(5, &row.currentSize);
  cursor.Bind(6, &row.dbFileSize);
  cursor.Bind(7, &row.allocPageCount);
  cursor.Bind(8, &row.freePageCount);
  cursor.Bind(9, &row.restoreType);
  cursor.Bind(10, &row.highLimitPage);
  cursor.Bind(11, &row.pageCountPerFile);
  cursor.Bind(12, &row.pageCountInDisk);
  cursor.Bind(13, &row.status);
}

// The positions follow kQuery: the four sums arrive already divided by 1024, and COUNT(*) lands in
// tableCount. The two usages are not bound because AddRow computes them.
void BindMemTsv4(CABCursor& cursor, sAltiMemTsv4& row) {
  cursor.Bind(1, &row.spaceId);
  cursor.Bind(2, row.name, sizeof(row.name));
  cursor.Bind(3, &row.fixedAlloc);
  cursor.Bind(4, &row.fixedUsed);
  cursor.Bind(5, &row.varAlloc);
  cursor.Bind(6, &row.varUsed);
  cursor.Bind(7, &row.tableCount);
}

// The title and closing lines are shared by the tables of both monitors in this file.
constexpr const char* kTableTitle = "[Altibase MEM TS Status]_____________________________\n";
constexpr const char* kTableClosing = "_____________________________________________________\n";

}  // namespace

// ---- CAltiMemTs ----

CAltiMemTs::CAltiMemTs()
    : CAltiListObject(kTag, {kTableTitle,
                             "[TSID] [AUTOEXTMODE] [AUTOEXTNEXTSZ] [AUTEXTMAXSZ] [CURSIZE] "
                             "[DFSIZE] [ALLOCPGCOUNT] [FREEPGCOUNT] [RESTORETYPE] [HIGHLIMITPG] "
                             "[PGCOUNTPERFILE] [PGCOUNTUNDISK] [MYSTATUS]\n",
                             kTableClosing}) {}

// This qualified call empties the base's lists and also the status table.
CAltiMemTs::~CAltiMemTs() { CAltiMemTs::Clear(); }

void CAltiMemTs::Clear() {
  CAltiListObject::Clear();
  m_status.clear();
}

bool CAltiMemTs::IsVersion511(const char* version) {
  constexpr std::string_view kVersion = "5.1.1";
  const std::string_view text(version);
  for (size_t at = text.find(kVersion); at != std::string_view::npos;
       at = text.find(kVersion, at + 1)) {
    // The cast is needed because isdigit takes only values representable as unsigned char (or
    // EOF).
    const bool startsComponent = at == 0 || !isdigit(static_cast<unsigned char>(text[at - 1]));
    const size_t end = at + kVersion.size();
    const bool endsComponent = end == text.size() || text[end] == '.';
    if (startsComponent && endsComponent) return true;
  }
  return false;
}

const char* CAltiMemTs::MaxSizeColumn(const char* version) {
  return IsVersion511(version) ? kMaxSizeColumn511 : kMaxSizeColumn;
}

std::string CAltiMemTs::CommandText(const char* column) {
  return std::string(kCommandHead) + column + kCommandTail;
}

// Descriptions are appended to whatever text already holds, and start makes sure ", " goes only
// between parts added in this call. For example, with entries (1,"A"), (2,"B"), (4,"C") and status
// 5, an empty text becomes "A, C". An entry whose bits are 0 never matches.
void CAltiMemTs::StateToText(char* text, int32_t status) const {
  std::string joined(text);
  const size_t start = joined.size();
  for (const sAltiMemTsStatus& entry : m_status) {
    // An entry matches when it shares any bit with status, so a multi-bit entry is listed on a
    // partial overlap.
    if ((entry.status & status) == 0) continue;
    if (joined.size() > start) joined += ", ";
    joined += entry.desc;
  }
  // The copy is bounded by sizeof(sAltiMemTs::statusText) and not by the caller's buffer, so text
  // must be at least that large. A longer joined text is cut.
  velstrncpy(text, joined.c_str(), sizeof(sAltiMemTs::statusText));
}

void CAltiMemTs::AddRow(sAltiMemTs& row) {
  // The row buffer is reused across fetches and StateToText appends, so without this reset each
  // row would carry the previous rows' descriptions.
  row.statusText[0] = '\0';
  StateToText(row.statusText, row.status);
  row.collectTime = static_cast<uint32_t>(CollectTime());
  CurrentList().AddTail(row);
}

// The status table is read first because AddRow describes each status with it. It is emptied first
// so that a failed status query leaves status texts empty rather than describing rows with the
// previous pass's table.
void CAltiMemTs::CollectFromDb(CABMgr* db) {
  m_status.clear();
  CurrentList().RemoveAll();
  CABCursor cursor;
  if (db != nullptr) cursor.Open(db);
  FetchRows<sAltiMemTsStatus>(cursor, "v$mem_tablespace_status_desc read", kStatusQuery, BindStatus,
                              [this](const sAltiMemTsStatus& entry) { m_status.push_back(entry); });

  const std::string version = MonitorHost()->GetAgentInfo().GetDbVersion();
  char query[4096];
  // The chosen column is spliced into kMainQuery's %s. An empty version is not 5.1.1, so it takes
  // the DECODE column.
  snprintf(query, sizeof(query), kMainQuery, MaxSizeColumn(version.c_str()));
  FetchRows<sAltiMemTs>(cursor, "v$mem_tablespaces read", query, BindMemTs,
                        [this](sAltiMemTs& row) { AddRow(row); });
  cursor.Close();
  PrintStatus(kGatheringLog, m_nIndex);
}

void CAltiMemTs::CollectFromCommand() {
  m_status.clear();
  CurrentList().RemoveAll();
  // Each line of the status file must give two fields: the bits and the description.
  const int statusResult = RunCmdModeSql("velmar_memtsstat.sql", "MEMTSSTAT", kGatheringLog, 2,
                                         [this](const CmdFields& f) {
                                           sAltiMemTsStatus entry{};
                                           entry.status = atoi(f[0].c_str());
                                           velstrncpy(entry.desc, f[1].c_str(), sizeof(entry.desc));
                                           m_status.push_back(entry);
                                           return true;
                                         });
  // Without the status file the pass ends here: both lists were emptied above and nothing is
  // printed.
  if (statusResult == kCmdFileMissing) return;

  CMonitorHost* host = MonitorHost();
  const std::string version = host->GetAgentInfo().GetDbVersion();
  const std::string text = CommandText(MaxSizeColumn(version.c_str()));
  // On either failure only the log line is written; the run below still goes ahead with
  // kCommandFile.
  if (text.size() >= kCommandTextSize ||
      !WriteSqlFile(host->GetWorkDir(), kCommandFile, text.c_str())) {
    MonLog(kGatheringLog, VLOG_ERROR, kRunTag, "SQLFILE:WRITE:FAIL:%s\n", kCommandFile);
  }
  const int result =
      RunCmdModeSql(kCommandFile, kRunTag, kGatheringLog, 13, [this](const CmdFields& f) {
        sAltiMemTs row{};
        row.spaceId = static_cast<uint32_t>(atoi(f[0].c_str()));
        row.autoExtendMode = atoi(f[1].c_str());
        row.autoExtendNext = CmdInt64(f[2]);
        row.maxSize = CmdInt64(f[3]);
        row.currentSize = CmdInt64(f[4]);
        // The file size is parsed as a 64-bit integer and then widened, so a fractional part in
        // the text is not kept.
        row.dbFileSize = static_cast<double>(CmdInt64(f[5]));
        row.allocPageCount = CmdInt64(f[6]);
        row.freePageCount = CmdInt64(f[7]);
        row.restoreType = CmdInt64(f[8]);
        row.highLimitPage = CmdInt64(f[9]);
        row.pageCountPerFile = CmdInt64(f[10]);
        row.pageCountInDisk = CmdInt64(f[11]);
        row.status = atoi(f[12].c_str());
        AddRow(row);
        return true;
      });
  // The table is printed only when the command file was found, which matches the early return
  // above for the status file.
  if (result != kCmdFileMissing) PrintStatus(kGatheringLog, m_nIndex);
}

// Fields go out in struct order, with statusText as its full buffer size and the time last; the
// receiver reads in this order.
void CAltiMemTs::PutRow(InetSocket& sock, const sAltiMemTs& row) {
  sock.PutInt(row.spaceId);
  sock.PutInt(row.autoExtendMode);
  sock.PutInt64(row.autoExtendNext);
  sock.PutInt64(row.maxSize);
  sock.PutInt64(row.currentSize);
  sock.PutDouble(row.dbFileSize);
  sock.PutInt64(row.allocPageCount);
  sock.PutInt64(row.freePageCount);
  sock.PutInt64(row.restoreType);
  sock.PutInt64(row.highLimitPage);
  sock.PutInt64(row.pageCountPerFile);
  sock.PutInt64(row.pageCountInDisk);
  sock.PutInt(row.status);
  sock.PutString(row.statusText, sizeof(row.statusText));
  sock.PutInt(row.collectTime);
}

// The printed line leaves out statusText and collectTime.
void CAltiMemTs::PrintRow(const char* file, const sAltiMemTs& row) {
  StatusLine(
      file, "[%d] %d / %lld / %lld / %lld / %.2f / %lld / %lld / %lld / %lld / %lld / %lld / %d\n",
      static_cast<int>(row.spaceId), row.autoExtendMode, static_cast<long long>(row.autoExtendNext),
      static_cast<long long>(row.maxSize), static_cast<long long>(row.currentSize), row.dbFileSize,
      static_cast<long long>(row.allocPageCount), static_cast<long long>(row.freePageCount),
      static_cast<long long>(row.restoreType), static_cast<long long>(row.highLimitPage),
      static_cast<long long>(row.pageCountPerFile), static_cast<long long>(row.pageCountInDisk),
      row.status);
}

// ---- CAltiMemTsv4 ----

CAltiMemTsv4::CAltiMemTsv4()
    : CAltiListObject("MEMSTSV4", {kTableTitle,
                                   "[TSID] [TSNAME] [FIXALLOC] [FIXUSED] [FIXPCT] [VARALLOC] "
                                   "[VARUSED] [VARPCT] [TBLCNT]\n",
                                   kTableClosing}) {}

CAltiMemTsv4::~CAltiMemTsv4() { Clear(); }

// This is a single-precision ratio. For example, used 30 and allocated 120 give 30 * 100 / 120 =
// 25.0. A zero allocation gives 0 instead of dividing.
float CAltiMemTsv4::Usage(int64_t used, int64_t allocated) {
  if (allocated == 0) return 0.0f;
  return static_cast<float>(used) * 100.0f / static_cast<float>(allocated);
}

void CAltiMemTsv4::AddRow(sAltiMemTsv4& row) {
  row.fixedUsage = Usage(row.fixedUsed, row.fixedAlloc);
  row.varUsage = Usage(row.varUsed, row.varAlloc);
  row.collectTime = static_cast<uint32_t>(CollectTime());
  CurrentList().AddTail(row);
}

// This monitor uses one query and keeps no status table.
void CAltiMemTsv4::CollectFromDb(CABMgr* db) {
  CurrentList().RemoveAll();
  CABCursor cursor;
  if (db != nullptr) cursor.Open(db);
  FetchRows<sAltiMemTsv4>(cursor, "v$memtbl_info read", kQuery, BindMemTsv4,
                          [this](sAltiMemTsv4& row) { AddRow(row); });
  cursor.Close();
  PrintStatus(kGatheringLog, m_nIndex);
}

void CAltiMemTsv4::CollectFromCommand() {
  CurrentList().RemoveAll();
  const int result =
      RunCmdModeSql("velmar_memtsv4.sql", "MEMTSV4", kGatheringLog, 7, [this](const CmdFields& f) {
        sAltiMemTsv4 row{};
        row.spaceId = atoi(f[0].c_str());
        velstrncpy(row.name, f[1].c_str(), sizeof(row.name));
        row.fixedAlloc = CmdInt64(f[2]);
        row.fixedUsed = CmdInt64(f[3]);
        row.varAlloc = CmdInt64(f[4]);
        row.varUsed = CmdInt64(f[5]);
        row.tableCount = CmdInt64(f[6]);
        AddRow(row);
        return true;
      });
  if (result != kCmdFileMissing) PrintStatus(kGatheringLog, m_nIndex);
}

// Both usages go out as floats right after their pair of sizes.
void CAltiMemTsv4::PutRow(InetSocket& sock, const sAltiMemTsv4& row) {
  sock.PutInt(row.spaceId);
  sock.PutString(row.name, sizeof(row.name));
  sock.PutInt64(row.fixedAlloc);
  sock.PutInt64(row.fixedUsed);
  sock.PutFloat(row.fixedUsage);
  sock.PutInt64(row.varAlloc);
  sock.PutInt64(row.varUsed);
  sock.PutFloat(row.varUsage);
  sock.PutInt64(row.tableCount);
  sock.PutInt(row.collectTime);
}

void CAltiMemTsv4::PrintRow(const char* file, const sAltiMemTsv4& row) {
  StatusLine(file, "[%d] %s %lld %lld %.2f %lld %lld %.2f %lld\n", row.spaceId, row.name,
             static_cast<long long>(row.fixedAlloc), static_cast<long long>(row.fixedUsed),
             static_cast<double>(row.fixedUsage), static_cast<long long>(row.varAlloc),
             static_cast<long long>(row.varUsed), static_cast<double>(row.varUsage),
             static_cast<long long>(row.tableCount));
}
