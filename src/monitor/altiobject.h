// altiobject.h
//
// The monitor framework. Every kind of database figure the agent collects is a monitor that the
// collection pass drives through the same slots on every cycle and that a manager session asks
// for its last complete snapshot:
//
//   slot  operation        CMonitor        CAltiObject       CAltiListObject<Row>
//   2     Init             nothing         nothing           index 0, then Clear
//   3     Hook             returns 0       inherited         inherited (nothing calls it)
//   4     Clear            -               nothing           empties both lists
//   5     Collect(db)      -               -                 CollectFromCommand in command
//                                                            mode, else CollectFromDb(db)
//   6     Analyze          -               nothing           flips the double buffer
//   7     CheckAlert(n)    -               nothing           nothing
//   8     Send(socket)     -               -                 the snapshot list, then the end
//                                                            frame; logged and emptied
//
// The double buffer: a list monitor keeps two row lists. The collector fills the current one
// (the index names it); Analyze flips the index, so the list just filled becomes the snapshot
// list, which CheckAlert evaluates and Send hands to the manager once.
//
// Locking: each monitor has one mutex. Send takes it; the collection pass holds it across its
// work on the monitor (Clear, or Collect, Analyze and CheckAlert) through LockForPass, so a
// Send between the flip and the alert check cannot empty the snapshot before it is checked:
//
//   { auto lock = monitor->LockForPass();
//     monitor->Collect(db); monitor->Analyze(); monitor->CheckAlert(0); }
//
// Monitors whose rows are guarded by a mutex of their own take that one in their own Send.
// Lock order: monitor mutex, then the alert manager's locks (taken inside CheckAlert).
//
// Log tables: each list monitor prints a list as a table (a title line, a column-heading line,
// one line per row, a closing line): to standard error while the console test switch
// (CMonitorHost::m_nConsole) is on, otherwise at level 4 with the monitor's tag to the given file,
// "Gathering.log" after a collection and "Sending.log" after a send.
#ifndef VELMAR_MONITOR_ALTIOBJECT_H_
#define VELMAR_MONITOR_ALTIOBJECT_H_

#include <limits>

#include "inetsock.h"
#include "linklist.h"
#include "msgcode.h"
#include "thread.h"

class CABMgr;

inline constexpr char kGatheringLog[] = "Gathering.log";
inline constexpr char kSendingLog[] = "Sending.log";

// A data request's reply: one frame per record (kReplyRecord), then kReplyEnd (msgcode.h).
inline constexpr int32_t kReplyRecord = kReplyOk;

class CMonitor {
 public:
  CMonitor() = default;
  virtual ~CMonitor() = default;

  CMonitor(const CMonitor&) = delete;
  CMonitor& operator=(const CMonitor&) = delete;

  virtual void Init() {}
  virtual int Hook() { return 0; }
  virtual void Clear() = 0;
  virtual void Collect(CABMgr* db) = 0;
  virtual void Analyze() = 0;
  virtual void CheckAlert(int flag) = 0;
  // Answers one data request on the session's socket. The socket results are not examined.
  virtual int Send(InetSocket* sock) = 0;

  // The key of the monitor in the monitor set (0 to 9).
  void SetItemId(int id) { m_nItemId = id; }
  int GetItemId() const { return m_nItemId; }
  const char* GetName() const { return m_szName; }

  // Held by the collection pass around its work on this monitor.
  [[nodiscard]] CMutextGuard LockForPass() { return CMutextGuard(m_mutex); }

 protected:
  CMutext m_mutex;

 private:
  char m_szName[32] = {};
  int m_nItemId = 0;
};

class CAltiObject : public CMonitor {
 public:
  // tag: the monitor's log tag, a text that outlives the monitor.
  explicit CAltiObject(const char* tag) : m_pszTag(tag) {}

  void Clear() override {}
  void Analyze() override {}
  void CheckAlert(int) override {}

  const char* GetTag() const { return m_pszTag; }

  // Switches of the application that every monitor obeys.
  static bool IsCommandMode();  // the host's collection type is not 0
  static bool
  IsSendSuppressed();        // CMonitorHost::m_nAct is 2: data requests get the end frame only
  static int CollectTime();  // CMonitorHost::m_nCollectTime, stamped on every row

 protected:
  // One line of a log table (see the top of this file).
  void StatusLine(const char* file, const char* format, ...) __attribute__((format(printf, 3, 4)));

  int m_nIndex = 0;  // the current list; 1 - m_nIndex is the snapshot list

 private:
  const char* m_pszTag;
};

// A list monitor: the double buffer of Row records, the collection dispatch, the send loop and
// the log table. A monitor fills in its two collections, its row's wire order and its row's log
// line, and names its table's texts.
template <typename Row>
class CAltiListObject : public CAltiObject {
 public:
  struct sTableText {
    const char* title;
    const char* heading;
    const char* closing;
  };

  CAltiListObject(const char* tag, const sTableText& table) : CAltiObject(tag), m_table(table) {}

  void Init() override {
    m_nIndex = 0;
    Clear();
  }
  void Clear() override {
    m_list[0].RemoveAll();
    m_list[1].RemoveAll();
  }
  void Collect(CABMgr* db) override {
    if (IsCommandMode()) {
      CollectFromCommand();
    } else {
      CollectFromDb(db);
    }
  }
  void Analyze() override { m_nIndex = 1 - m_nIndex; }
  int Send(InetSocket* sock) override {
    SendSnapshot(*sock, std::numeric_limits<int>::max());
    return 0;
  }

  // The table of list index (0 or 1) to file.
  virtual void PrintStatus(const char* file, int index) {
    StatusLine(file, "%s", m_table.title);
    StatusLine(file, "%s", m_table.heading);
    CLinkList<Row>& list = m_list[index & 1];
    for (auto pos = list.GetHeadPosition(); pos != nullptr;) PrintRow(file, *list.GetNext(pos));
    StatusLine(file, "%s", m_table.closing);
  }

 protected:
  // Both empty the current list first, add one row per result row stamped with CollectTime()
  // and end with PrintStatus(kGatheringLog, m_nIndex) (the concrete monitors name exceptions).
  virtual void CollectFromDb(CABMgr* db) = 0;
  virtual void CollectFromCommand() = 0;
  // The row's fields in its wire order (InetSocket::Put...).
  virtual void PutRow(InetSocket& sock, const Row& row) = 0;
  // The row's line of the log table (StatusLine).
  virtual void PrintRow(const char* file, const Row& row) = 0;

  CLinkList<Row>& CurrentList() { return m_list[m_nIndex]; }
  CLinkList<Row>& SnapshotList() { return m_list[1 - m_nIndex]; }

  // The send loop: under the monitor's mutex, unless sending is suppressed, one frame per
  // snapshot row from the head, at most maxRows (none for 0 or less); then the end frame; then
  // the snapshot is logged to "Sending.log" and emptied, so a second request before the next
  // pass gets the end frame only.
  void SendSnapshot(InetSocket& sock, int maxRows) {
    CMutextGuard lock(m_mutex);
    CLinkList<Row>& snapshot = SnapshotList();
    if (!IsSendSuppressed()) {
      int sent = 0;
      for (auto pos = snapshot.GetHeadPosition(); pos != nullptr && sent < maxRows; ++sent) {
        sock.SendHeader(kReplyRecord, 0);
        PutRow(sock, *snapshot.GetNext(pos));
        sock.SendFlush();
      }
    }
    sock.SendHeader(kReplyEnd, 0);
    sock.SendFlush();
    PrintStatus(kSendingLog, 1 - m_nIndex);
    snapshot.RemoveAll();
  }

 private:
  CLinkList<Row> m_list[2];
  sTableText m_table;
};

#endif  // VELMAR_MONITOR_ALTIOBJECT_H_
