// altidf.cpp
#include "altidf.h"

#include <cstdlib>

#include "abcursor.h"
#include "cmdmode.h"
#include "cmdvalue.h"
#include "velstrncpy.h"

namespace {

// Tag that is handed to the base class, together with the header lines below.
constexpr char kTag[] = "DF";

}  // namespace

// The middle header line names the nine columns in the order PrintRow writes them. The collection
// time is stored in each row but is not printed.
CAltiDf::CAltiDf()
    : CAltiListObject(kTag, {"[Altibase DATAFILE Status]___________________________\n",
                             "[TSID] [DFNAME] [NEXTSIZE] [MAXSIZE] [INITSIZE] [CURSIZE] [AUTOEXT] "
                             "[IOCNT] [DFSTATE]\n",
                             "_____________________________________________________\n"}) {}

CAltiDf::~CAltiDf() { Clear(); }

void CAltiDf::CollectFromDb(CABMgr* db) {
  // Each pass starts from an empty current list. If the query cannot be set, the pass still ends
  // with an empty list and a status print.
  CurrentList().RemoveAll();
  // One buffer is bound once and refilled by every Fetch. AddTail is handed its contents after
  // each fetch.
  sAltiDf row{};
  CABCursor cursor;
  // Without db the cursor is not opened, but the remaining cursor calls still run.
  if (db != nullptr) cursor.Open(db);
  cursor.SetTag("v$datafiles read");
  if (cursor.SetQuery(kDatafileQuery)) {
    // Bind positions 1 to 9 follow the column order of kDatafileQuery.
    cursor.Bind(1, &row.spaceId);
    cursor.Bind(2, row.name, sizeof(row.name));
    cursor.Bind(3, &row.nextSize);
    cursor.Bind(4, &row.maxSize);
    cursor.Bind(5, &row.initSize);
    cursor.Bind(6, &row.currSize);
    cursor.Bind(7, &row.autoExtend);
    cursor.Bind(8, &row.ioCount);
    cursor.Bind(9, &row.state);
    cursor.Exec();
    while (cursor.Fetch()) {
      // Fetch fills only the nine bound fields, so the collection time is stamped here for each
      // row.
      row.collectTime = static_cast<uint32_t>(CollectTime());
      CurrentList().AddTail(row);
    }
    cursor.CloseCursor();
  }
  // Finish and Close run whether or not SetQuery succeeded.
  cursor.Finish();
  cursor.Close();
  PrintStatus(kGatheringLog, m_nIndex);
}

void CAltiDf::CollectFromCommand() {
  CurrentList().RemoveAll();
  // The script's rows must have 9 fields, taken by position. Returning true from the callback
  // keeps the rows coming.
  const int result =
      RunCmdModeSql("velmar_df.sql", "GET DF", kGatheringLog, 9, [this](const CmdFields& f) {
        sAltiDf row{};
        // atoi gives 0 for a non-number. A negative value wraps in the unsigned cast, so "-1"
        // becomes 4294967295.
        row.spaceId = static_cast<uint32_t>(atoi(f[0].c_str()));
        // A longer path is cut to fit the 256-byte field.
        velstrncpy(row.name, f[1].c_str(), sizeof(row.name));
        row.nextSize = CmdInt64(f[2]);
        row.maxSize = CmdInt64(f[3]);
        row.initSize = CmdInt64(f[4]);
        row.currSize = CmdInt64(f[5]);
        row.autoExtend = atoi(f[6].c_str());
        row.ioCount = atoi(f[7].c_str());
        row.state = atoi(f[8].c_str());
        row.collectTime = static_cast<uint32_t>(CollectTime());
        CurrentList().AddTail(row);
        return true;
      });
  // A missing script skips the status print. Zero rows still print an empty status.
  if (result != kCmdFileMissing) PrintStatus(kGatheringLog, m_nIndex);
}

// Ten values are sent in struct order, and the reader must take them in the same order.
void CAltiDf::PutRow(InetSocket& sock, const sAltiDf& row) {
  sock.PutInt(row.spaceId);
  sock.PutString(row.name, sizeof(row.name));
  sock.PutInt64(row.nextSize);
  sock.PutInt64(row.maxSize);
  sock.PutInt64(row.initSize);
  sock.PutInt64(row.currSize);
  sock.PutInt(row.autoExtend);
  sock.PutInt(row.ioCount);
  sock.PutInt(row.state);
  sock.PutInt(row.collectTime);
}

void CAltiDf::PrintRow(const char* file, const sAltiDf& row) {
  StatusLine(file, "[%d] %s / %lld / %lld / %lld / %lld / %d / %d / %d\n",
             static_cast<int>(row.spaceId), row.name, static_cast<long long>(row.nextSize),
             static_cast<long long>(row.maxSize), static_cast<long long>(row.initSize),
             static_cast<long long>(row.currSize), row.autoExtend, row.ioCount, row.state);
}
