// altisess.cpp
#include "altisess.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "abcursor.h"
#include "cmdmode.h"
#include "monhost.h"
#include "monlog.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

constexpr char kTag[] = "SESS";

int MaxSess() { return MonitorHost()->MaxSess(); }

}  // namespace

// The three header lines go to the base together with the tag; the column line lists the fields in
// the order PrintRow writes them, before the trailing 64-bit pid.
CAltiSess::CAltiSess()
    : CAltiListObject(kTag, {"[Altibase SESS Status]_______________________________\n",
                             "[ID] [TASK_STATE] [MYNAME] [CLIENT_PID] [USERNAME] [START_TIME] "
                             "[SQLTEXT]\n",
                             "_____________________________________________________\n"}) {}

CAltiSess::~CAltiSess() { Clear(); }

// Walks forward a character at a time, where a byte of 0x80 or above counts as two bytes. It stops
// before any character that would end past n. For example, with n 4 over a high byte, a high byte,
// 'x', a high byte and a high byte, pos goes 0, 2, 3; then 3 + 2 > 4, so the result is 3.
size_t CAltiSess::CutMultibyte(const char* text, size_t n) {
  size_t pos = 0;
  while (pos < n && text[pos] != '\0') {
    const size_t step = static_cast<unsigned char>(text[pos]) < 0x80 ? 1 : 2;
    if (pos + step > n) break;
    pos += step;
  }
  return pos;
}

void CAltiSess::AppendStateText(std::string& text, int code) {
  // EUC-KR: session init, session connect init, authentication init, authentication in progress,
  // service init, service in progress, normal end, abnormal end.
  static const char* const kStateNames[] = {
      "\xBC\xBC\xBC\xC7 \xC3\xCA\xB1\xE2\xC8\xAD",
      "\xBC\xBC\xBC\xC7 \xC1\xA2\xBC\xD3 \xC3\xCA\xB1\xE2\xC8\xAD",
      "\xC0\xCE\xC1\xF5 \xC3\xCA\xB1\xE2\xC8\xAD",
      "\xC0\xCE\xC1\xF5 \xC1\xF8\xC7\xE0",
      "\xBC\xAD\xBA\xF1\xBD\xBA \xC3\xCA\xB1\xE2\xC8\xAD",
      "\xBC\xAD\xBA\xF1\xBD\xBA \xC3\xB3\xB8\xAE",
      "\xC1\xA4\xBB\xF3 \xC1\xBE\xB7\xE1",
      "\xBA\xF1\xC1\xA4\xBB\xF3 \xC1\xBE\xB7\xE1",
  };
  // Codes below 0 or past the table's last entry leave text as it was.
  if (code >= 0 && code < static_cast<int>(std::size(kStateNames))) text += kStateNames[code];
}

size_t CAltiSess::SetStatement(sAltiSess& row, const char* statement) {
  // strnlen stops at kMaxStatement, so a length of 1023 means the text reached the limit and is
  // cut back to a character boundary. The terminator lands at most at index 1023 of the 1024-byte
  // field.
  size_t length = strnlen(statement, kMaxStatement);
  if (length >= kMaxStatement) length = CutMultibyte(statement, kMaxStatement);
  memcpy(row.statement, statement, length);
  row.statement[length] = '\0';
  return length;
}

void CAltiSess::CollectFromDb(CABMgr* db) {
  // The list is emptied before the query, so a failed query or a missing db leaves an empty list
  // rather than the previous pass's rows.
  CurrentList().RemoveAll();
  // One row buffer is bound once; each Fetch overwrites its bound fields before the row is added.
  sAltiSess row{};
  char statement[1024];
  int count = 0;
  CABCursor cursor;
  if (db != nullptr) cursor.Open(db);
  cursor.SetTag("v$session read");
  if (cursor.SetQuery(kSessionQuery)) {
    cursor.Bind(1, &row.id);
    cursor.Bind(2, row.program, sizeof(row.program));
    long long pid = 0;
    cursor.Bind(3, &pid);
    cursor.Bind(4, row.user, sizeof(row.user));
    cursor.Bind(5, &row.idleStart);
    cursor.Bind(6, statement, sizeof(statement));
    cursor.Bind(7, row.state, sizeof(row.state));
    cursor.Exec();
    while (cursor.Fetch()) {
      // The check runs before the add, and count starts at 0, so rows are added while count is at
      // most MaxSess(): MaxSess() + 1 rows in all. A limit of 2 keeps 3.
      if (count > MaxSess()) break;
      SetStatement(row, statement);
      row.clientPid64 = pid;
      // Keeps the low 32 bits: a pid of 0x100000005 stores 5 here and the whole value in
      // clientPid64.
      row.clientPid = static_cast<int32_t>(static_cast<uint64_t>(pid) & 0xffffffffu);
      row.collectTime = CollectTime();
      CurrentList().AddTail(row);
      ++count;
    }
    cursor.CloseCursor();
  }
  // Finish and Close run whether or not SetQuery succeeded.
  cursor.Finish();
  cursor.Close();
  PrintStatus(kGatheringLog, m_nIndex);
}

void CAltiSess::CollectFromCommand() {
  CurrentList().RemoveAll();
  int count = 0;
  const int result =
      RunCmdModeSql("velmar_sess.sql", kTag, kGatheringLog, 7, [&](const CmdFields& f) {
        sAltiSess row{};
        row.id = atoi(f[0].c_str());
        velstrncpy(row.program, f[1].c_str(), sizeof(row.program));
        // Parsed once as a 64-bit number; the 32-bit field takes its low half.
        const long long pid = strtoll(f[2].c_str(), nullptr, 10);
        velstrncpy(row.user, f[3].c_str(), sizeof(row.user));
        row.idleStart = atoi(f[4].c_str());
        velstrncpy(row.state, f[6].c_str(), sizeof(row.state));
        // The fields are parsed before the limit check; past the limit the lambda returns false
        // and the row is not added.
        if (count > MaxSess()) return false;
        const char* statement = f[5].c_str();
        const size_t length = strnlen(statement, kMaxStatement);
        const size_t kept = SetStatement(row, statement);
        // This is logged only when the text reached the limit, and it records the kept length
        // after the cut.
        if (length == kMaxStatement) {
          MonLog("cmd_sess.log", VLOG_INFO, kTag, "nKrsize:%d, strlen:%d size:%d \n",
                 static_cast<int>(kept), static_cast<int>(length), static_cast<int>(kMaxStatement));
        }
        row.clientPid64 = pid;
        row.clientPid = static_cast<int32_t>(static_cast<uint64_t>(pid) & 0xffffffffu);
        row.collectTime = CollectTime();
        CurrentList().AddTail(row);
        ++count;
        return true;
      });
  // A missing command file skips the status print; the list was already emptied above.
  if (result != kCmdFileMissing) PrintStatus(kGatheringLog, m_nIndex);
}

// The wire order differs from the struct: state goes before program, and the 64-bit pid and the
// collect time close the row.
void CAltiSess::PutRow(InetSocket& sock, const sAltiSess& row) {
  sock.PutInt(row.id);
  sock.PutString(row.state, sizeof(row.state));
  sock.PutString(row.program, sizeof(row.program));
  sock.PutInt(row.clientPid);
  sock.PutString(row.user, sizeof(row.user));
  sock.PutInt(row.idleStart);
  sock.PutString(row.statement, sizeof(row.statement));
  sock.PutInt64(row.clientPid64);
  sock.PutInt(row.collectTime);
}

void CAltiSess::PrintRow(const char* file, const sAltiSess& row) {
  StatusLine(file, "[%d] %s / %s / %d / %s / %d / %s / %lld\n", row.id, row.state, row.program,
             row.clientPid, row.user, row.idleStart, row.statement,
             static_cast<long long>(row.clientPid64));
}
