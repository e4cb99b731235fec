// getlogfile.h
//
// The log-file upload. A manager switches it on with request 51010 (myid, switch) on any
// session; the agent answers (1, 0) at once and, with the switch on and no upload running,
// starts one detached upload thread. That thread logs in to the manager as a session of type 50
// and serves its requests: 51020 the file list (a summary of count and total size), 51030 the
// files one by one, each of which the manager takes (1), skips (50003) or cancels (50004), and
// 51040, which ends the session with a request to come back: the thread logs in again 5 seconds
// later, at most 5 sessions in all. A session that ends in any other way ends the upload.
//
// What is offered: the regular files of the work directory tree (the process's current
// directory, walked from "."), of the core files ("core" at the start of the name) only the
// newest. Never offered nor opened: the key file, symbolic links (the walk uses lstat and does
// not descend into linked directories), FIFOs, sockets and devices, paths over 254 characters,
// and anything deeper than kMaxDepth directories. A file is opened without following a link and
// without blocking, and sent only when the open descriptor is the regular file that was listed;
// at most its listed size is sent, so a log that grows while it is sent ends where the list
// said. Sizes of 2 GiB or more are sent as 2147483647, in each record and in the summary's total.
//
// Core files are offered as they are: they may hold whatever the crashed process held.
//
// The upload thread counts as a live session (CLinkEnv::SessionBegin/SessionEnd), and its
// socket is in a stop set of its own from the connection on, so that the stop step
// (CloseLogUploadSessions) shuts it down instead of waiting for a receive time-out.
//
// Lines go to "./logfileinfo.log" with the tag "GETLOG".
#ifndef VELMAR_SRC_GETLOGFILE_H_
#define VELMAR_SRC_GETLOGFILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fileops.h"  // SplitFilePath
#include "msgcode.h"
#include "session.h"

// The manager's answers to an offer, and the end of one file's data (the request codes are in
// msgcode.h).
inline constexpr int32_t kReplyLogSkip = 50003;
inline constexpr int32_t kReplyLogCancel = 50004;
inline constexpr int32_t kReplyLogFileEnd = 50006;

// One file of the list, fields in order.
struct sLogFileInfo {
  int64_t id;           // myid of the last 51010
  int32_t index;        // position in the scan, from 0
  char path[512];       // "./" followed by subdirectories and the name
  char name[256];       // text after the last '/'
  char extension[32];   // text after the last '.' of the name; empty without one
  int32_t size;         // bytes, 2147483647 for 2 GiB or more
  char fullPath[1024];  // the path the file is opened by
  int32_t mtime;        // seconds since the epoch, compared unsigned
  int32_t selected;     // 1 offered, 0 an older core file
  int64_t fileSize;     // the listed size in full: at most this much is sent
  uint32_t inode;       // low half of the inode number: the open file must be this one

  // Record of an offer: int64 id, int32 index, string path (512), name (256), extension (32),
  // int32 size.
  void Put(InetSocket& sock) const;
};

struct sLogFileSummary {
  int32_t count;
  int64_t total;  // summed in full; sent clamped to 2147483647
};

// The upload settings of the last 51010, in order. Written by the session that takes a 51010
// and read by the upload thread, hence atomic.
struct sLogFileConf {
  std::atomic<int64_t> myid{0};       // chosen by the manager, echoed in every file record
  std::atomic<int32_t> Logyn{0};      // the upload switch: 1 on, 0 off
  std::atomic<int32_t> requested{0};  // 1 after every 51010; 0 when a session ends without 51040
};

// The body of a 51010 (int64 myid, int32 Logyn) into conf, with requested set to 1; a field the
// body lacks reads as 0.
void ReadLogFileConf(InetSocket& sock, sLogFileConf& conf);
// The body of the list summary: int32 count, int32 total size (2147483647 for 2 GiB or more).
void PutLogFileSummary(InetSocket& sock, const sLogFileSummary& summary);

inline constexpr int kLogScanMaxDepth = 16;
inline constexpr size_t kLogScanMaxPath = 254;

// The dispatcher's handler of 51010 and 10009: 51010 runs OnLogFileConf and gives its result;
// any other code gives 2 and sends nothing.
int OnLogFileMessage(CSession& session, int32_t code);
// Reads the settings, answers (1, 0), starts the upload thread when the switch is on and none
// runs. 1 when handled.
int OnLogFileConf(CSession& session);

// The request loop of an upload session, from the first code (0: receive one first). Returns 1.
int ServeLogUpload(CSession& session, int32_t firstCode);
// 51020 -> OnLogFileList, 51030 -> OnLogFileSend, else 2.
int OnLogUploadRequest(CSession& session, int32_t code);
// 1 when the summary was sent, 50004 when the switch is off (nothing sent).
int OnLogFileList(CSession& session);
// 5, the last code sent.
int OnLogFileSend(CSession& session);

// The walk: adds the files below path to the list; count and total cover those of non-zero size.
int ScanDirectory(const char* path, int64_t* total, int32_t* count, int depth = 0);
// Of the files whose name begins with prefix only the newest stays selected; count and total
// are corrected. The number of files left unselected.
int FilterCoreFiles(const char* prefix, int64_t* total, int32_t* count);
// The scan root, "." (the work directory, the process's current directory), into buffer (size
// bytes, at most 1023 characters used).
void SetLogScanRoot(char* buffer, size_t size);

// The summary of the last 51020 served.
sLogFileSummary LogFileSummaryNow();
// The file never listed: "<program name>.key" of the service frame, or the one given (tests).
void SetLogUploadHiddenFile(const std::string& name);
// True while the upload thread runs.
bool LogUploadRunning();
// The stop step: shuts down the upload session's socket; its thread then closes it.
void CloseLogUploadSessions();

#endif  // VELMAR_SRC_GETLOGFILE_H_
