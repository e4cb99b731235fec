// altiparam.cpp
#include "altiparam.h"

#include <cstdio>
#include <cstring>

#include "abcursor.h"
#include "cmdmode.h"
#include "velstrncpy.h"

namespace {

constexpr char kTag[] = "PARAM";

// Only the minimum, maximum and three values are compared. Index, change and collectTime are left
// out, so a property that merely moved in the list compares equal.
bool SameValues(const sAltiParam& a, const sAltiParam& b) {
  return strcmp(a.min, b.min) == 0 && strcmp(a.max, b.max) == 0 &&
         strcmp(a.value1, b.value1) == 0 && strcmp(a.value2, b.value2) == 0 &&
         strcmp(a.value3, b.value3) == 0;
}

}  // namespace

CAltiParam::CAltiParam()
    : CAltiChangeObject({kTag, kStateFile, "altiparam.log",
                         "[Altibase PARAM Status]______________________________\n",
                         "[INDX] [NAME] [MIN] [MAX] [VAL1] [VAL2] [VAL3] [CHANGE]\n",
                         "_____________________________________________________\n"}) {}

CAltiParam::~CAltiParam() { Clear(); }

// This returns 0 whatever SendQueue does; CAltiRep returns SendQueue's result instead.
int CAltiParam::Send(InetSocket* sock) {
  SendQueue(*sock);
  return 0;
}

void CAltiParam::OnSent(int count) { printf("====== PARAM SEND:(%d) =======\n", count); }

void CAltiParam::CollectFromDb(CABMgr* db) {
  m_collected.RemoveAll();
  // One buffer takes every fetch. index counts from 1 within this pass, and change is reset before
  // each row is added.
  sAltiParam row{};
  int index = 0;
  CABCursor cursor;
  if (db != nullptr) cursor.Open(db);
  cursor.SetTag("v$property read");
  if (cursor.SetQuery(kParamQuery)) {
    cursor.Bind(1, row.name, sizeof(row.name));
    cursor.Bind(2, row.min, sizeof(row.min));
    cursor.Bind(3, row.max, sizeof(row.max));
    cursor.Bind(4, row.value1, sizeof(row.value1));
    cursor.Bind(5, row.value2, sizeof(row.value2));
    cursor.Bind(6, row.value3, sizeof(row.value3));
    cursor.Exec();
    while (cursor.Fetch()) {
      row.index = ++index;
      row.change = 0;
      AddCollected(row);
    }
    cursor.CloseCursor();
  }
  cursor.Finish();
  cursor.Close();
  CompareAndQueue();
}

void CAltiParam::CollectFromCommand() {
  int index = 0;
  const bool ran =
      CollectCommandRows("velmar_param.sql", 6, [&index](const CmdFields& f, sAltiParam& row) {
        velstrncpy(row.name, f[0].c_str(), sizeof(row.name));
        velstrncpy(row.min, f[1].c_str(), sizeof(row.min));
        velstrncpy(row.max, f[2].c_str(), sizeof(row.max));
        velstrncpy(row.value1, f[3].c_str(), sizeof(row.value1));
        velstrncpy(row.value2, f[4].c_str(), sizeof(row.value2));
        velstrncpy(row.value3, f[5].c_str(), sizeof(row.value3));
        row.index = ++index;
      });
  if (ran) CompareAndQueue();
}

void CAltiParam::CompareAndQueue() {
  // An empty collection, such as a failed query, leaves both the state file and the queue
  // untouched.
  if (m_collected.IsEmpty()) return;
  CLinkList<sAltiParam> previous;
  // With nothing read back, every property is treated as changed: m_nChanged becomes 1 and the
  // full list is queued and written.
  if (ReadFile(previous) == 0) {
    // No stored copy yet: the whole list is new.
    m_nChanged = 1;
    ReplaceQueue();
    WriteFile();
    PrintStatus();
    return;
  }
  // MarkChangedRows sets change on differing rows and sets m_nChanged when any row differs.
  MarkChangedRows(previous, SameValues);
  // Also while a list from an earlier pass still waits: it is replaced by this pass's.
  if (m_nChanged != 1) return;
  ReplaceQueue();
  WriteFile();
  PrintStatus();
}

std::string CAltiParam::FormatLine(const sAltiParam& row) {
  // Six 255-byte strings plus two integers fit in this buffer; snprintf cuts anything longer.
  char line[sizeof(sAltiParam) + 64];
  snprintf(line, sizeof(line), "%d %s %s %s %s %s %s %d\n", row.index, row.name, row.min, row.max,
           row.value1, row.value2, row.value3, row.change);
  return line;
}

bool CAltiParam::ParseLine(const char* line, sAltiParam& row) {
  int end = 0;
  // %255s keeps each string within its 256-byte field. The trailing %n, together with the check on
  // line[end], rejects extra tokens. For example, a value "a b" shifts the tokens and fails the
  // count or the end check.
  const int fields =
      sscanf(line, "%d %255s %255s %255s %255s %255s %255s %d %n", &row.index, row.name, row.min,
             row.max, row.value1, row.value2, row.value3, &row.change, &end);
  return fields == 8 && line[end] == '\0';
}

void CAltiParam::PutRow(InetSocket& sock, const sAltiParam& row) {
  sock.PutInt(row.index);
  sock.PutString(row.name, sizeof(row.name));
  sock.PutString(row.min, sizeof(row.min));
  sock.PutString(row.max, sizeof(row.max));
  sock.PutString(row.value1, sizeof(row.value1));
  sock.PutString(row.value2, sizeof(row.value2));
  sock.PutString(row.value3, sizeof(row.value3));
  sock.PutInt(row.change);
  sock.PutInt(row.collectTime);
}

void CAltiParam::PrintRow(bool console, const char* file, const sAltiParam& row) {
  ChangeTableLine(console, file, kTag, "[%d] %s / %s / %s / %s / %s / %s / %d\n", row.index,
                  row.name, row.min, row.max, row.value1, row.value2, row.value3, row.change);
}
