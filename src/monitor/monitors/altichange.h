// altichange.h
//
// CAltiChangeObject is the base of the monitors that report only what changed since the last
// pass (the parameter and the replication monitor). They use the framework's slots and command
// mode, but no double buffer: each pass fills the collected list, compares it with the copy of
// the previous pass kept in a state file of the work directory, and, when something changed,
// puts copies of the collected rows into the queued list that the next data request takes once.
// The state file outlives a restart, so a change is reported once, also across restarts.
//
//   collected list  rows of the latest pass; touched by the collector thread only
//   queued list     rows waiting for the manager
//   changed flag    1 while a change waits for a request
//
// Locking: the queued list and the changed flag are guarded by the monitor's mutex. The
// collection pass already holds it (CMonitor::LockForPass) around Clear and Collect, so the
// compare-and-queue step inside Collect takes no lock of its own (the mutex is not recursive);
// SendQueue takes it.
//
// State files: one text line per collected row, fields separated by single blanks. They are
// read line by line: a line that does not give exactly the row's fields (a value with a blank
// in it shifts its fields) is skipped, and the other lines are still compared. They are written
// whole through a temporary file that is renamed over the old one, so a failed write (a full
// disk, a crash) keeps the previous copy; the failure is logged at level 2.
//
// A pass that collects no row (no connection, a failed statement, a missing command file)
// leaves the queue and the state file as they were: an empty list holds nothing to compare,
// and writing it would lose the stored copy that the next comparison needs.
#ifndef VELMAR_MONITOR_ALTICHANGE_H_
#define VELMAR_MONITOR_ALTICHANGE_H_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "altiobject.h"
#include "cmdmode.h"
#include "linklist.h"
#include "monlog.h"
#include "vlog.h"

// The state file's path: name in the monitor host's work directory.
std::string ChangeStatePath(const char* name);
// Hands every line of the file at path (without its line end) to parse; parse returns true for
// a line it took. The number of lines taken; 0 when the file is missing.
int ReadStateLines(const std::string& path, const std::function<bool(const char* line)>& parse);
// Replaces the file at path with text (temporary file, rename). True when written.
bool WriteStateText(const std::string& path, const std::string& text);
// One line of a log table: to standard error when console is true, otherwise at level 4 with
// tag to file.
void ChangeTableLine(bool console, const char* file, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The console test switch of the monitor host.
bool ChangeConsoleOn();

template <typename Row>
class CAltiChangeObject : public CAltiObject {
 public:
  struct sNames {
    const char* tag;        // log tag
    const char* stateFile;  // state file in the work directory
    const char* logFile;    // the state file's log lines
    const char* title;      // the log table's head and closing lines
    const char* heading;
    const char* closing;
  };

  explicit CAltiChangeObject(const sNames& names) : CAltiObject(names.tag), m_names(names) {}

  void Init() override {
    m_nChanged = 0;
    Clear();
  }
  // Runs under the pass's lock (or before any session can ask).
  void Clear() override {
    m_collected.RemoveAll();
    m_queued.RemoveAll();
    m_nQueued = 0;
  }
  // Runs under the pass's lock: the comparison queues rows.
  void Collect(CABMgr* db) override {
    if (IsCommandMode()) {
      CollectFromCommand();
    } else {
      CollectFromDb(db);
    }
  }

  // Reads the state file into list (each row's change 0); the number of rows read.
  int ReadFile(CLinkList<Row>& list) {
    const int count = ReadStateLines(ChangeStatePath(m_names.stateFile), [&](const char* line) {
      Row row{};
      if (!ParseLine(line, row)) return false;
      row.change = 0;
      return list.AddTail(row) != nullptr;
    });
    MonLog(m_names.logFile, VLOG_INFO, m_names.tag, "READFILE:%d:FILEREAD\n", count);
    return count;
  }
  // Rewrites the state file from the collected list; the number of lines written, -1 when the
  // write failed (the old file stays).
  int WriteFile() {
    std::string text;
    int count = 0;
    for (auto pos = m_collected.GetHeadPosition(); pos != nullptr; ++count) {
      text += FormatLine(*m_collected.GetNext(pos));
    }
    if (!WriteStateText(ChangeStatePath(m_names.stateFile), text)) {
      MonLog(m_names.logFile, VLOG_ERROR, m_names.tag, "WRITEFILE:FAIL\n");
      return -1;
    }
    MonLog(m_names.logFile, VLOG_INFO, m_names.tag, "WRITEFILE:%d:FILEWRITED\n", count);
    return count;
  }

  // The collected list as a table: to standard error on the console, else to "Gathering.log".
  void PrintStatus() { PrintTable(ChangeConsoleOn(), kGatheringLog, m_collected); }
  // The queued list as a table in "Sending.log".
  void PrintSent() { PrintTable(false, kSendingLog, m_queued); }

  // The rows waiting for a request, and the flag. They take the monitor's mutex: never call them
  // under the pass's lock.
  int QueuedCount() {
    CMutextGuard lock(m_mutex);
    return m_nQueued;
  }
  int Changed() {
    CMutextGuard lock(m_mutex);
    return m_nChanged;
  }

 protected:
  virtual void CollectFromDb(CABMgr* db) = 0;
  virtual void CollectFromCommand() = 0;
  // Command mode: empties the collected list and runs file; every output row of at least fields
  // fields becomes a collected row, filled by fill and stamped with CollectTime(). False when
  // the command file is missing (nothing was collected to compare).
  bool CollectCommandRows(const char* file, size_t fields,
                          const std::function<void(const CmdFields&, Row&)>& fill) {
    m_collected.RemoveAll();
    const int result =
        RunCmdModeSql(file, m_names.tag, kGatheringLog, fields, [&](const CmdFields& f) {
          Row row{};
          fill(f, row);
          AddCollected(row);
          return true;
        });
    return result != kCmdFileMissing;
  }
  // Compares the collected rows with the rows of the same name in previous: a row whose stored
  // copy is not the same gets change 1 and sets the changed flag; a row without one stays as it
  // is.
  void MarkChangedRows(CLinkList<Row>& previous,
                       const std::function<bool(const Row&, const Row&)>& same) {
    std::unordered_map<std::string_view, const Row*> stored;
    for (auto pos = previous.GetHeadPosition(); pos != nullptr;) {
      const Row* row = previous.GetNext(pos);
      stored.emplace(row->name, row);
    }
    for (auto pos = m_collected.GetHeadPosition(); pos != nullptr;) {
      Row* row = m_collected.GetNext(pos);
      auto it = stored.find(row->name);
      if (it == stored.end() || same(*row, *it->second)) continue;
      row->change = 1;
      m_nChanged = 1;
    }
  }
  // Stamps row with CollectTime() and adds it to the collected list.
  void AddCollected(Row& row) {
    row.collectTime = static_cast<uint32_t>(CollectTime());
    m_collected.AddTail(row);
  }

  // The row's state-file line, "\n" included.
  virtual std::string FormatLine(const Row& row) = 0;
  // Reads one state-file line into row; false unless it gives exactly the row's fields.
  virtual bool ParseLine(const char* line, Row& row) = 0;
  // The row's fields in wire order.
  virtual void PutRow(InetSocket& sock, const Row& row) = 0;
  // The row's line of the log table.
  virtual void PrintRow(bool console, const char* file, const Row& row) = 0;
  // The closing line of the table on the console (the log file's is sNames::closing).
  virtual const char* ConsoleClosing() const { return m_names.closing; }

  // Under the monitor's mutex: when the flag is set, the queued rows (none while sending is
  // suppressed), then the queue is logged and emptied and the flag cleared; in every case the
  // end frame. Returns the number of rows sent.
  int SendQueue(InetSocket& sock) {
    CMutextGuard lock(m_mutex);
    int sent = 0;
    if (m_nChanged == 1) {
      if (!IsSendSuppressed()) {
        for (auto pos = m_queued.GetHeadPosition(); pos != nullptr; ++sent) {
          sock.SendHeader(kReplyRecord, 0);
          PutRow(sock, *m_queued.GetNext(pos));
          sock.SendFlush();
        }
        OnSent(sent);
      }
      PrintSent();
      m_queued.RemoveAll();
      m_nQueued = 0;
      m_nChanged = 0;
    }
    sock.SendHeader(kReplyEnd, 0);
    sock.SendFlush();
    return sent;
  }
  // After the rows of a request went out.
  virtual void OnSent(int /*count*/) {}

  // The queue step (the caller holds the monitor's mutex): the queued list becomes a copy of
  // the collected list, or has one appended.
  void ReplaceQueue() {
    m_queued.RemoveAll();
    m_nQueued = 0;
    AppendToQueue();
  }
  void AppendToQueue() { m_nQueued += m_queued.AddTailList(m_collected); }
  // Drops rows from the head (the oldest copies) until at most max are queued; the number
  // dropped.
  int TrimQueue(int max) {
    int dropped = 0;
    while (m_nQueued > max && m_queued.RemoveHead() != 0) {
      --m_nQueued;
      ++dropped;
    }
    return dropped;
  }

  CLinkList<Row> m_collected;
  CLinkList<Row> m_queued;
  int m_nQueued = 0;
  int32_t m_nChanged = 0;
  sNames m_names;

 private:
  void PrintTable(bool console, const char* file, CLinkList<Row>& list) {
    ChangeTableLine(console, file, m_names.tag, "%s", m_names.title);
    ChangeTableLine(console, file, m_names.tag, "%s", m_names.heading);
    for (auto pos = list.GetHeadPosition(); pos != nullptr;) {
      PrintRow(console, file, *list.GetNext(pos));
    }
    ChangeTableLine(console, file, m_names.tag, "%s", console ? ConsoleClosing() : m_names.closing);
  }
};

#endif  // VELMAR_MONITOR_ALTICHANGE_H_
