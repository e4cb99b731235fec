// watchfilelog.h
//
// CWatchFilelogth is the log-file watch (thread id 7 in the thread registry): alert item 5 names a
// text file (str1) and search texts separated by ';' (str2); the alert fires when a new line of
// the file contains one of them. The thread scans at once and then whenever more than 30 seconds
// have passed, so every 31 seconds with its one-second loop.
//
// A scan of one definition reads the lines written since the previous scan:
//   - only regular files are read: the path is opened non-blocking and checked on the open
//     descriptor, so a FIFO, a device or a directory can neither block the thread nor feed it
//     endless bytes. A file that cannot be opened, is of another kind, or is the agent's own key
//     file is logged and not evaluated: a raised alert keeps its state.
//   - the scan reads at most the size the file had when the scan began, and at most 64 MiB; it
//     stops after the last line end and keeps the offset just after it, so a line written in two
//     pieces is read whole by the next scan. A last line without a line end is taken once the size
//     has stayed the same for a whole scan cycle (the writer is done with it).
//   - where it starts: at the kept offset; from the beginning when the file became smaller or is
//     another file than at the previous scan (device and inode, kept in memory per definition);
//     for a definition not yet scanned by this process, at the offset of the state file
//     "alert_filelog.out" when that entry names the same path, otherwise at the end of the file
//     (what was in the file before the first scan never matches).
// The last matching line (at most 255 characters, without its line end) goes to the alert
// evaluation in the text form with the search texts as sub-value; an empty text is a miss and
// clears a raised alert. The read offset goes back to the definition through UpdateAlertItem.
//
// State file: lines "<myid> = <path>|<offset>|" in the work directory (the current directory).
// The offset is the number between the last two '|', the path what precedes it, so a path with
// '|' in it keeps its offset; a path containing a line end is watched but never written there.
// The file is rewritten whole through a temporary file and a rename.
//
// Time is injectable: the clock (seconds) and the one-second sleep are functions that tests
// replace.
//
// Threads: one thread does all of this; the state file has a mutex of its own all the same. The
// evaluation takes the alert manager's item mutex.
#ifndef VELMAR_MONITOR_WATCHFILELOG_H_
#define VELMAR_MONITOR_WATCHFILELOG_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "alertmgr.h"
#include "thread.h"
#include "watchclock.h"

class CFileStat;
class CMonitorHost;

class CWatchFilelogth : public CThread {
 public:
  static constexpr int32_t kThreadId = 7;  // id in the thread registry
  static constexpr int kBusyMarkSeconds = 30;
  static constexpr int kScanSeconds = 30;  // a scan once more than this has passed
  // Most bytes one scan reads of one file; the rest waits for the next scan.
  static constexpr int64_t kMaxScanBytes = int64_t{64} << 20;
  // Longest piece handled as one line; a longer line is matched in pieces of this size.
  static constexpr size_t kMaxLinePiece = 2047;
  static constexpr size_t kMatchTextSize = 256;
  static constexpr size_t kSplitTextSize = 512;
  static constexpr char kStateFile[] = "alert_filelog.out";
  static constexpr char kLogFile[] = "watchfilelog.log";

  CWatchFilelogth();
  ~CWatchFilelogth() override;

  // host: the application (alert manager, stop flag, busy mark); nullptr uses MonitorHost().
  // keyFile: the agent's key file; a watched path that resolves to it is refused.
  void Init(CMonitorHost* host, std::string keyFile);
  // The clock of the loop and its one-second sleeps (the real one unless a test sets its
  // functions).
  CWatchClock& Clock() { return m_clock; }

  // Copies the item-5 definitions and checks them; the last check's result. now is not used.
  int CheckAlerts(int64_t now);
  // Checks each copy in order (busy mark before each, stops early when the agent stops); the last
  // result.
  int CheckEachAlert(std::vector<sAlert>& copies);
  // Scan, evaluation and write-back of one definition: UpdateAlertItem's result.
  int CheckFileAlert(sAlert& a);
  // Reads the new lines of a.str1 and updates a.readoffset: 1 when a line matched, 0 when none
  // did, -1 when the file was not read (missing, not openable, not a regular file, the key file).
  int ScanWatchedFile(sAlert& a);
  // The last matching line of the latest scan; empty when none matched.
  const char* GetMatchText() const { return m_szMatch; }

  // The value of key in the state file at path: 1 and the value (at most size - 1 characters)
  // when found, else 0 and the default (empty without one). A missing file has no keys.
  static int ReadStateValue(const char* path, const char* key, char* out, size_t size,
                            const char* def);
  // Rewrites the state file with key set to value (see the .cpp for what stays). 1 when
  // written; 0 leaves the old file.
  static int WriteStateValue(const char* path, const char* key, const char* value);
  // The path and offset of a state value "<path>|<offset>|"; false when it has not that form.
  static bool ParseStateValue(const char* value, std::string* path, int64_t* offset);
  // Appends every non-empty run of characters between delimiters to out.
  static void SplitText(const char* text, const char* delims, std::vector<std::string>& out);
  // When text has a run, its first and last run into first and last (kSplitTextSize bytes each,
  // at most kSplitTextSize - 1 characters); otherwise both stay as they are.
  static void SplitFirstLast(const char* text, const char* delims, char* first, char* last);

  // A process-wide instance that the agent does not use: created by the first GetInstance,
  // returned by Instance (null before), deleted by DeleteInstance.
  static CWatchFilelogth* GetInstance();
  static CWatchFilelogth* Instance();
  static void DeleteInstance();

 protected:
  void Run() override;

 private:
  // What a scan of one definition learnt about its file, for the next scan.
  struct FileMark {
    std::string path;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t offset = 0;  // where the scan stopped
  };

  CMonitorHost* Host() const;
  bool Running() const;
  // The offset a scan of a starts at, in a file of status st.
  int64_t StartOffset(const sAlert& a, const CFileStat& st, const FileMark* mark) const;
  // The offset kept in the state file for a (-1 when there is none for this path).
  static int64_t StateOffset(const sAlert& a);
  bool IsKeyFile(const CFileStat& st) const;
  // Matches one line or piece against the search texts; true when one was found.
  bool MatchLine(const sAlert& a, const std::vector<std::string>& texts, std::string_view line);
  void SaveState(const sAlert& a) const;
  // Forgets the marks of definitions that are no longer in copies.
  void PruneMarks(const std::vector<sAlert>& copies);

  CMonitorHost* m_pHost = nullptr;
  std::string m_keyFile;
  CWatchClock m_clock;
  std::map<int64_t, FileMark> m_marks;
  char m_szMatch[kMatchTextSize] = {};

  static std::atomic<CWatchFilelogth*> s_pInstance;
};

#endif  // VELMAR_MONITOR_WATCHFILELOG_H_
