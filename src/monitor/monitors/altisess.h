// altisess.h
//
// CAltiSess is the session monitor (key 2 of the monitor set): one row per statement of the
// database with the session that runs it, through an outer join, so a statement without a
// session reads as zeros and empty texts. At most MAXSESS + 1 rows are kept, in the database's
// order. Statement texts are cut to 1023 bytes without splitting a two-byte (EUC-KR) character.
//
// The client pid is read as a 64-bit number once; field 4 carries its low 32 bits and field 8
// the whole value, in both collection modes.
#ifndef VELMAR_MONITOR_ALTISESS_H_
#define VELMAR_MONITOR_ALTISESS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "altiobject.h"

struct sAltiSess {
  int32_t id;            // 1 session id
  char state[16];        // 2 session state
  char program[64];      // 3 program name
  int32_t clientPid;     // 4 client pid, low 32 bits
  char user[64];         // 5 database user
  int32_t idleStart;     // 6 idle start time
  char statement[1024];  // 7 statement, at most 1023 bytes
  int64_t clientPid64;   // 8 client pid
  int32_t collectTime;   // 9 collection time of the pass
};

class CAltiSess : public CAltiListObject<sAltiSess> {
 public:
  static constexpr size_t kMaxStatement = 1023;
  // The DB-mode statement: every statement with the session that runs it.
  static constexpr const char* kSessionQuery =
      "SELECT a.id, a.comm_name, a.client_pid, a.db_username, a.idle_start_time, "
      "substrb(b.query, 1, 1022) query, a.session_state FROM v$statement b left outer join "
      "v$session a on b.id = a.current_stmt_id ";

  CAltiSess();
  ~CAltiSess() override;

  // The length of the longest prefix of text, at most n bytes, that does not split a two-byte
  // character (a byte of 0x80 or above starts one).
  static size_t CutMultibyte(const char* text, size_t n);
  // Appends to text the Korean name (EUC-KR bytes) of a session state code 0 to 7; any other
  // code appends nothing.
  static void AppendStateText(std::string& text, int code);

  int RowCount(int index) {
    return index == m_nIndex ? CurrentList().GetCount() : SnapshotList().GetCount();
  }
  // Copies of the snapshot rows, in list order.
  template <typename F>
  void ForEachSnapshotRow(F&& f) {
    CLinkList<sAltiSess>& list = SnapshotList();
    for (auto pos = list.GetHeadPosition(); pos != nullptr;) f(*list.GetNext(pos));
  }
  int CurrentIndex() const { return m_nIndex; }

 protected:
  void CollectFromDb(CABMgr* db) override;
  void CollectFromCommand() override;
  void PutRow(InetSocket& sock, const sAltiSess& row) override;
  void PrintRow(const char* file, const sAltiSess& row) override;

 private:
  // Copies statement into the row, cut as the class comment says; returns the kept length.
  static size_t SetStatement(sAltiSess& row, const char* statement);
};

#endif  // VELMAR_MONITOR_ALTISESS_H_
