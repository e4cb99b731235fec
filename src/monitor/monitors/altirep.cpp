// altirep.cpp
#include "altirep.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "abcursor.h"
#include "cmdmode.h"
#include "cmdvalue.h"
#include "velstrncpy.h"

namespace {

constexpr char kTag[] = "REP";
constexpr char kRepLog[] = "altirep.log";
// The state file's form of an empty status text.
constexpr char kNoStatus[] = "-";

}  // namespace

CAltiRep::CAltiRep()
    : CAltiChangeObject({kTag, kStateFile, kRepLog,
                         "[Altibase Replication Status]_________________________________\n",
                         "[REPNAME] [STATUS] [SENDIP] [SENDPORT] [PEERIP] [PEERPORT] [REPGAP]\n",
                         "_____________________________________________________\n"}) {}

CAltiRep::~CAltiRep() { Clear(); }

int CAltiRep::Send(InetSocket* sock) { return SendQueue(*sock); }

// Codes 0, 1 and 2 append STOP, RUN or RETRY. Any other code, or a size of 0, leaves text as it
// is. strnlen with size - 1 keeps the append inside the buffer.
void CAltiRep::StateToText(char* text, size_t size, int status) {
  static const char* const kTexts[] = {"STOP", "RUN", "RETRY"};
  if (status < 0 || status > 2 || size == 0) return;
  const size_t used = strnlen(text, size - 1);
  velstrncpy(text + used, kTexts[status], size - used);
}

void CAltiRep::CollectFromDb(CABMgr* db) {
  m_collected.RemoveAll();
  sAltiRep row{};
  // status and gap go into locals and are moved into the row on each fetch.
  int status = 0;
  long long gap = 0;
  CABCursor cursor;
  if (db != nullptr) cursor.Open(db);
  cursor.SetTag("v$repsender read");
  if (cursor.SetQuery(kRepQuery)) {
    cursor.Bind(1, row.name, sizeof(row.name));
    cursor.Bind(2, &status);
    cursor.Bind(3, row.senderIp, sizeof(row.senderIp));
    cursor.Bind(4, &row.senderPort);
    cursor.Bind(5, row.peerIp, sizeof(row.peerIp));
    cursor.Bind(6, &row.peerPort);
    cursor.Bind(7, &gap);
    cursor.Exec();
    while (cursor.Fetch()) {
      // This reset is needed because StateToText appends and the buffer is reused for every fetch.
      row.status[0] = '\0';
      StateToText(row.status, sizeof(row.status), status);
      row.gap = gap;
      row.change = 0;
      AddCollected(row);
    }
    cursor.CloseCursor();
  }
  cursor.Finish();
  cursor.Close();
  CompareAndQueue();
}

void CAltiRep::CollectFromCommand() {
  // Seven fields per line. The status arrives as a number and is turned into its text.
  const bool ran = CollectCommandRows("velmar_rep.sql", 7, [](const CmdFields& f, sAltiRep& row) {
    velstrncpy(row.name, f[0].c_str(), sizeof(row.name));
    StateToText(row.status, sizeof(row.status), atoi(f[1].c_str()));
    velstrncpy(row.senderIp, f[2].c_str(), sizeof(row.senderIp));
    row.senderPort = atoi(f[3].c_str());
    velstrncpy(row.peerIp, f[4].c_str(), sizeof(row.peerIp));
    row.peerPort = atoi(f[5].c_str());
    row.gap = CmdInt64(f[6]);
  });
  if (ran) CompareAndQueue();
}

void CAltiRep::CompareAndQueue() {
  if (m_collected.IsEmpty()) return;
  CLinkList<sAltiRep> previous;
  // On the first pass the statuses are only recorded, not queued, unlike CAltiParam, which queues
  // the whole list.
  if (ReadFile(previous) == 0) {
    // No stored statuses yet: they are recorded, not offered.
    WriteFile();
    return;
  }
  // Only the status text is compared, so changes of address, port or gap alone mark nothing.
  MarkChangedRows(previous, [](const sAltiRep& now, const sAltiRep& stored) {
    return strcmp(now.status, stored.status) == 0;
  });
  // The flag stays set until a request takes the queue: every pass until then adds its rows.
  if (m_nChanged != 1) return;
  AppendToQueue();
  // The queue is bounded at kMaxQueued by dropping rows, and the number dropped is logged.
  const int dropped = TrimQueue(kMaxQueued);
  if (dropped > 0) {
    MonLog(kRepLog, VLOG_WARN, kTag, "QUEUE:FULL:%d ROWS DROPPED\n", dropped);
  }
  WriteFile();
  PrintStatus();
}

std::string CAltiRep::FormatLine(const sAltiRep& row) {
  char line[sizeof(sAltiRep) + 96];
  // An empty status is written as "-" so that the line still has eight tokens; ParseLine turns it
  // back into an empty text.
  snprintf(line, sizeof(line), "%s %s %s %d %s %d %lld %d\n", row.name,
           row.status[0] != '\0' ? row.status : kNoStatus, row.senderIp, row.senderPort, row.peerIp,
           row.peerPort, static_cast<long long>(row.gap), row.change);
  return line;
}

bool CAltiRep::ParseLine(const char* line, sAltiRep& row) {
  long long gap = 0;
  int end = 0;
  const int fields =
      sscanf(line, "%63s %15s %63s %d %63s %d %lld %d %n", row.name, row.status, row.senderIp,
             &row.senderPort, row.peerIp, &row.peerPort, &gap, &row.change, &end);
  // On a rejected line the row may already be partly written.
  if (fields != 8 || line[end] != '\0') return false;
  if (strcmp(row.status, kNoStatus) == 0) row.status[0] = '\0';
  row.gap = gap;
  return true;
}

void CAltiRep::PutRow(InetSocket& sock, const sAltiRep& row) {
  sock.PutString(row.name, sizeof(row.name));
  sock.PutString(row.status, sizeof(row.status));
  sock.PutString(row.senderIp, sizeof(row.senderIp));
  sock.PutInt(row.senderPort);
  // This returns SendQueue's result as is.
  sock.PutString(row.peerIp, sizeof(row.peerIp));
  sock.PutInt(row.peerPort);
  sock.PutInt64(row.gap);
  sock.PutInt(row.change);
  sock.PutInt(row.collectTime);
}

void CAltiRep::PrintRow(bool console, const char* file, const sAltiRep& row) {
  // On the console each line gets the "REP " prefix; change and collectTime are not printed.
  ChangeTableLine(console, file, kTag, "%s[%s] %s %s %d %s %d %lld \n", console ? "REP " : "",
                  row.name, row.status, row.senderIp, row.senderPort, row.peerIp, row.peerPort,
                  static_cast<long long>(row.gap));
}

const char* CAltiRep::ConsoleClosing() const {
  // The closing line carries the same "REP " prefix as the console rows.
  return "REP _____________________________________________________\n";
}
