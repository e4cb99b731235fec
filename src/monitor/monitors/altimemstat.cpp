// altimemstat.cpp
#include "altimemstat.h"

#include <cstdlib>
#include <cstring>

#include "abcursor.h"
#include "cmdmode.h"
#include "cmdvalue.h"
#include "debugtrace.h"
#include "velstrncpy.h"

namespace {

constexpr char kTag[] = "MEMSTAT";

}  // namespace

CAltiMemStat::CAltiMemStat()
    : CAltiListObject(kTag, {"[Altibase Mem Status]________________________________\n",
                             "[MYMODULE] [ALLOC SIZE] [ALLOC COUNT] [MAX TOTAL SIZE] [MEMUSAGE]\n",
                             "_____________________________________________________\n"}) {}

CAltiMemStat::~CAltiMemStat() { Clear(); }

// Example: allocSize 250 with sum 1000 gives 25.0. The division is done in float, so very large
// sizes lose precision.
float CAltiMemStat::Usage(int64_t allocSize, double sum) {
  // No sum (no modules, or none with a maximum) leaves nothing to measure against.
  if (sum == 0.0) return 0.0f;
  return static_cast<float>(allocSize) / static_cast<float>(sum) * 100.0f;
}

// row is written through: its usage and collection time are set in the caller's buffer before
// AddTail receives it.
void CAltiMemStat::AddRow(sAltiMemStat& row, double sum) {
  row.usage = Usage(row.allocSize, sum);
  row.collectTime = static_cast<uint32_t>(CollectTime());
  CurrentList().AddTail(row);
}

void CAltiMemStat::CollectFromDb(CABMgr* db) {
  CurrentList().RemoveAll();
  CABCursor cursor;
  if (db != nullptr) cursor.Open(db);
  // Stays 0 when the sum query fails or returns no row, which makes every row's usage 0.
  int64_t sum = 0;
  cursor.SetTag("v$memstat read");
  if (cursor.SetQuery(kSumQuery)) {
    cursor.Bind(1, &sum);
    cursor.Exec();
    if (!cursor.Fetch()) DebugTrace("Fail to get sum of max total size.\n");
    cursor.CloseCursor();
  }
  // The same cursor serves both statements, so Finish ends the first one here. Close comes only
  // after the second.
  cursor.Finish();

  sAltiMemStat row{};
  // Name buffer bound separately and copied into each row with velstrncpy.
  char name[65] = {};
  cursor.SetTag("v$memstat read");
  if (cursor.SetQuery(kModuleQuery)) {
    cursor.Bind(1, name, sizeof(name));
    cursor.Bind(2, &row.allocSize);
    cursor.Bind(3, &row.allocCount);
    cursor.Bind(4, &row.maxTotalSize);
    cursor.Exec();
    while (cursor.Fetch()) {
      velstrncpy(row.name, name, sizeof(row.name));
      AddRow(row, static_cast<double>(sum));
      // Zeroing after each row means no bytes of a longer name remain behind a shorter one in the
      // next fetch.
      memset(name, 0, sizeof(name));
    }
    cursor.CloseCursor();
  }
  cursor.Finish();
  cursor.Close();
  PrintStatus(kGatheringLog, m_nIndex);
}

void CAltiMemStat::CollectFromCommand() {
  CurrentList().RemoveAll();
  double sum = 0.0;
  const int sumResult = RunCmdModeSql("velmar_memstatsum.sql", "MEMSTAT SUM", kGatheringLog, 1,
                                      [&sum](const CmdFields& f) {
                                        // atof gives 0.0 for a non-number.
                                        sum = atof(f[0].c_str());
                                        return false;  // the first row is the sum
                                      });
  // A missing sum script skips the module script and the status print.
  if (sumResult == kCmdFileMissing) return;
  const int result =
      RunCmdModeSql("velmar_memstat.sql", kTag, kGatheringLog, 4, [this, sum](const CmdFields& f) {
        sAltiMemStat row{};
        velstrncpy(row.name, f[0].c_str(), sizeof(row.name));
        row.allocSize = CmdInt64(f[1]);
        row.allocCount = CmdInt64(f[2]);
        row.maxTotalSize = CmdInt64(f[3]);
        AddRow(row, sum);
        return true;
      });
  if (result != kCmdFileMissing) PrintStatus(kGatheringLog, m_nIndex);
}

// Six values are sent in struct order, with usage as a float.
void CAltiMemStat::PutRow(InetSocket& sock, const sAltiMemStat& row) {
  sock.PutString(row.name, sizeof(row.name));
  sock.PutInt64(row.allocSize);
  sock.PutInt64(row.allocCount);
  sock.PutInt64(row.maxTotalSize);
  sock.PutFloat(row.usage);
  sock.PutInt(row.collectTime);
}

// The collection time is not printed. Usage is shown with two decimals.
void CAltiMemStat::PrintRow(const char* file, const sAltiMemStat& row) {
  StatusLine(file, "[%s] %lld / %lld / %lld / %.2f\n", row.name,
             static_cast<long long>(row.allocSize), static_cast<long long>(row.allocCount),
             static_cast<long long>(row.maxTotalSize), static_cast<double>(row.usage));
}
