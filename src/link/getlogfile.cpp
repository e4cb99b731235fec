// getlogfile.cpp
//
// The log-file upload: the 51010 handler, the upload thread and its session, the walk of the
// work directory and the transfer of the files.
#include "getlogfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bufferedfile.h"
#include "debugtrace.h"
#include "dirreader.h"
#include "filestat.h"
#include "linklog.h"
#include "msgcode.h"
#include "sockth.h"
#include "svcapp.h"
#include "thread.h"
#include "velstrncpy.h"

namespace {

constexpr char kLog[] = "./logfileinfo.log";
constexpr char kTag[] = "GETLOG";
constexpr int32_t kClamp = 2147483647;
constexpr int kMaxSessions = 5;
constexpr int kRetrySeconds = 5;
// Every data frame carries this many bytes on the wire, whatever count its header gives.
constexpr size_t kDataFrame = 4096;

// The process-wide state of the upload. The settings and flags are written by the session
// that takes a 51010 and read by the upload thread; the list and the summary belong to the
// upload thread.
struct UploadState {
  sLogFileConf conf;
  // Set by ServeLogUpload when the manager sends the end code; read and reset by the upload thread
  // to decide on another session.
  std::atomic<int32_t> endAsked{0};
  // True from the settings handler's successful compare-exchange until the upload thread finishes,
  // so at most one upload thread is started at a time.
  std::atomic<bool> running{false};
  int32_t index = 0;
  std::vector<sLogFileInfo> list;
  sLogFileSummary summary{};
  std::mutex hiddenMutex;
  std::string hidden;
  SessionFdSet stopSet;
};

// Never destroyed: a detached upload thread may still use it while the process exits.
UploadState& State() {
  static UploadState* state = new UploadState;
  return *state;
}

// Caps 64-bit sizes for the 32-bit wire fields: 3000000000 becomes 2147483647.
int32_t Clamp(int64_t value) { return static_cast<int32_t>(std::min<int64_t>(value, kClamp)); }

void SendCode(CSession& session, int32_t code, int32_t sub = 0) {
  session.SendHeader(code, sub);
  session.SendFlush();
}

// "./<key file>": the path of the one file the walk never lists.
std::string HiddenPath() {
  UploadState& st = State();
  std::lock_guard<std::mutex> lock(st.hiddenMutex);
  // A name set by SetLogUploadHiddenFile wins over the application's key-file name; with neither,
  // the result is empty and no entry matches it.
  if (!st.hidden.empty()) return "./" + st.hidden;
  if (g_pSvcApp == nullptr) return "";
  return std::string("./") + g_pSvcApp->GetKeyFileName();
}

int64_t AddFileEntry(const std::string& path, const CFileStat& stat) {
  UploadState& st = State();
  sLogFileInfo info{};
  // The index advances for every entry, including one not listed because its name is empty.
  info.id = st.conf.myid.load();
  info.index = st.index++;
  velstrncpy(info.fullPath, path.c_str(), sizeof info.fullPath);
  info.fileSize = stat.GetSize();
  info.size = Clamp(info.fileSize);
  info.mtime = stat.GetMtime();
  info.inode = stat.GetIno();
  std::string name, extension;
  SplitFilePath(path.c_str(), nullptr, &name, &extension);
  velstrncpy(info.name, name.c_str(), sizeof info.name);
  velstrncpy(info.extension, extension.c_str(), sizeof info.extension);
  // Paths from the scan root '.' already start with '.'; any other path gets one in front.
  const std::string shown = path[0] == '.' ? path : "." + path;
  velstrncpy(info.path, shown.c_str(), sizeof info.path);
  if (info.name[0] != '\0') st.list.push_back(info);
  return info.fileSize;
}

// Opens the listed file for reading: without following a link, without blocking, and only
// when the open descriptor is the regular file that was listed. -1 otherwise.
int OpenListedFile(const sLogFileInfo& info) {
  // O_NOFOLLOW refuses a symbolic link at the path and O_NONBLOCK keeps a FIFO put there from
  // blocking the open.
  const int fd = open(info.fullPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint32_t>(st.st_ino) != info.inode) {
    close(fd);
    return -1;
  }
  return fd;
}

// The data frames of one file, at most its listed size: (1, n) with 4096 bytes each, every one
// answered by the manager; a code other than 1 or a failed receive ends the file.
void SendFileData(CSession& session, const sLogFileInfo& info) {
  const int fd = OpenListedFile(info);
  BufferedFile file;
  if (fd < 0 || !file.Adopt(fd)) {
    LINK_LOG(kLog, VLOG_ERROR, kTag, "[LOGFILE] SEND FILE: cannot open (%s)\n", info.path);
    return;
  }
  char buffer[kDataFrame];
  int64_t left = info.fileSize;
  while (left > 0) {
    // The buffer is zeroed each round, so the bytes past n in a short last frame are zeros.
    memset(buffer, 0, sizeof buffer);
    // At most the listed size is sent even if the file grew: 10000 bytes go as 4096, 4096 and
    // 1808.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kDataFrame));
    const size_t n = file.Read(buffer, want);
    if (n == 0) break;
    session.SendHeader(kReplyOk, static_cast<int>(n));
    session.PutBytes(buffer, static_cast<int>(sizeof buffer));
    session.SendFlush();
    left -= static_cast<int64_t>(n);
    int code = 0;
    if (session.RecvHeader(&code) <= 0 || code != kReplyOk) break;
  }
}

void PauseBetweenSessions(CLinkEnv& env) {
  // Sleeps a second at a time so a stop is noticed within about a second instead of after the full
  // pause.
  for (int i = 0; i < kRetrySeconds && env.IsRunning(); ++i) env.Sleep(1);
}

void* LogUploadThread(void* arg) {
  CLinkEnv& env = *static_cast<CLinkEnv*>(arg);
  UploadState& st = State();
  auto session = std::make_unique<CSession>(env);
  session->SetStopSet(&st.stopSet);
  int attempts = 0;
  while (env.IsRunning()) {
    if (st.conf.requested.load() == 1) {
      ++attempts;
      if (LoginToManager(*session, kSessLogUpload, 0, 0)) {
        ServeLogUpload(*session, 0);
      } else {
        LINK_LOG(kLog, VLOG_ERROR, kTag, "[LOGFILE] Session: Login Failed\n");
      }
      session->CloseLink();
      // An end code from the manager keeps the request standing, so the loop pauses and opens
      // another session; a session ending any other way clears it.
      if (st.endAsked.load() == 0) st.conf.requested.store(0);
    }
    // The thread stops once no request stands or five sessions have been tried: five sessions each
    // ending with the end code give four pauses, then the exit.
    if (st.conf.requested.load() == 0 || attempts >= kMaxSessions) {
      st.endAsked.store(0);
      LINK_LOG(kLog, VLOG_INFO, kTag, "[LOGFILE] Session: End of transfer. Try count[%d]\n",
               attempts);
      break;
    }
    PauseBetweenSessions(env);
    st.endAsked.store(0);
    LINK_LOG(kLog, VLOG_INFO, kTag, "[LOGFILE] Session: Delay of transfer. Retry count[%d]\n",
             attempts);
  }
  session.reset();
  // The application may free what sessions use once the count is 0, and a test its environment
  // once no upload runs: the environment's last use comes first, then only the process-wide
  // flag is touched.
  env.SessionEnd();
  st.running.store(false);
  return nullptr;
}

}  // namespace

// The listing fields go out in this order; fullPath, inode, mtime and fileSize are not sent.
void sLogFileInfo::Put(InetSocket& sock) const {
  sock.PutInt64(id);
  sock.PutInt(index);
  sock.PutString(path, sizeof path);
  sock.PutString(name, sizeof name);
  sock.PutString(extension, sizeof extension);
  sock.PutInt(size);
}

int OnLogFileMessage(CSession& session, int32_t code) {
  if (code == kMsgLogUploadSettings) return OnLogFileConf(session);
  return 2;
}

int OnLogFileConf(CSession& session) {
  UploadState& st = State();
  ReadLogFileConf(session, st.conf);
  const int64_t myid = st.conf.myid.load();
  const int32_t logyn = st.conf.Logyn.load();
  SendCode(session, kReplyOk);
  bool idle = false;
  // The compare-exchange from false to true lets only one settings message start a thread while
  // none runs; a Logyn other than 1 starts none, though the settings are kept.
  if (logyn == 1 && st.running.compare_exchange_strong(idle, true)) {
    CLinkEnv& env = session.Env();
    // SessionBegin must succeed before the thread starts, and each success is matched by a
    // SessionEnd, here on a failed start or at the thread's end.
    if (!env.SessionBegin()) {
      st.running.store(false);
    } else {
      CThread starter;
      // A result of 0 from StartWith is treated as a failed start, which rolls back the flag and
      // the session count.
      if (starter.StartWith(&LogUploadThread, &env) == 0) {
        st.running.store(false);
        env.SessionEnd();
      }
      starter.Detach();
    }
  }
  DebugTrace("LOGFILE_CONF: myid[%lld] Logyn[%d]\n", static_cast<long long>(myid), logyn);
  return 1;
}

int ServeLogUpload(CSession& session, int32_t firstCode) {
  UploadState& st = State();
  int code = firstCode;
  // firstCode 0, as passed by the upload thread, matches no request, so the first pass only reads
  // the manager's first header.
  while (session.Env().IsRunning()) {
    if (code == kMsgLogUploadList || code == kMsgLogUploadFiles) OnLogUploadRequest(session, code);
    if (code == kMsgLogUploadEnd) st.endAsked.store(1);
    // The loop ends on the end code, a failed receive or a stop; other codes are ignored.
    if (st.endAsked.load() != 0 || session.RecvHeader(&code) <= 0) break;
  }
  return 1;
}

int OnLogUploadRequest(CSession& session, int32_t code) {
  if (code == kMsgLogUploadList) return OnLogFileList(session);
  if (code == kMsgLogUploadFiles) return OnLogFileSend(session);
  return 2;
}

int OnLogFileList(CSession& session) {
  UploadState& st = State();
  if (st.conf.Logyn.load() == 0) return kReplyLogCancel;
  st.summary = sLogFileSummary{};
  st.index = 0;
  // The summary, index and list are reset so each listing starts from index 0.
  st.list.clear();
  char root[1024];
  SetLogScanRoot(root, sizeof root);
  int64_t total = 0;
  int32_t count = 0;
  // The scan counts every nonempty regular file, then the core filter removes all but the newest
  // core file from the totals.
  ScanDirectory(root, &total, &count);
  FilterCoreFiles("core", &total, &count);
  st.summary.count = count;
  st.summary.total = total;
  LINK_LOG(kLog, VLOG_INFO, kTag, "[LOGFILE] Total Size = %d, Total Count = %d\n", Clamp(total),
           count);
  session.SendHeader(kReplyOk, 0);
  PutLogFileSummary(session, st.summary);
  session.SendFlush();
  return 1;
}

int OnLogFileSend(CSession& session) {
  UploadState& st = State();
  LINK_LOG(kLog, VLOG_INFO, kTag, "[LOGFILE] Start Send File Count [%d]\n", st.summary.count);
  int sent = 0;
  for (const sLogFileInfo& info : st.list) {
    if (info.selected == 0) {
      LINK_LOG(kLog, VLOG_ERROR, kTag, "[EXCLUDE FILE] %s\n", info.name);
      continue;
    }
    session.SendHeader(kReplyOk, 0);
    info.Put(session);
    session.SendFlush();
    int code = 0;
    if (session.RecvHeader(&code) <= 0) break;
    // kReplyLogCancel ends the whole transfer, kReplyLogSkip only this file.
    if (code == kReplyLogCancel) {
      LINK_LOG(kLog, VLOG_INFO, kTag, "[LOGFILE] Recveive Message (cancel) [%d]\n", code);
      break;
    }
    if (code == kReplyLogSkip) {
      LINK_LOG(kLog, VLOG_INFO, kTag, "[LOGFILE] Recveive Message (skip) [%s][%d] [%d]\n",
               info.name, info.size, code);
      continue;
    }
    if (code != kReplyOk) break;
    if (!session.Env().IsRunning()) {
      LINK_LOG(kLog, VLOG_ERROR, kTag, "[LOGFILE] SEND FILE: Stoppted Or Killed Agent\n");
      SendCode(session, kReplyError);
      break;
    }
    LINK_LOG(kLog, VLOG_INFO, kTag, "[LOGFILE] SEND FILE(%s)\n", info.path);
    SendFileData(session, info);
    ++sent;
    SendCode(session, kReplyLogFileEnd);
  }
  LINK_LOG(kLog, VLOG_INFO, kTag, "[LOGFILE] End Send File Count [%d]\n", sent);
  // The end code is sent on every path out of the loop, including after a failed receive.
  SendCode(session, kReplyEnd);
  return kReplyEnd;
}

int ScanDirectory(const char* path, int64_t* total, int32_t* count, int depth) {
  DirReader dir;
  if (!dir.Open(path)) return 1;
  const std::string hidden = HiddenPath();
  char name[256];
  while (dir.Read(name, sizeof name)) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    const std::string full = std::string(path) + "/" + name;
    if (full.size() > kLogScanMaxPath || full == hidden) continue;  // skipped, never cut
    CFileStat stat;
    if (stat.LStat(full.c_str()) != 0) continue;
    if (stat.IsDir()) {
      if (depth < kLogScanMaxDepth) ScanDirectory(full.c_str(), total, count, depth + 1);
      continue;
    }
    if (!stat.IsReg()) continue;  // links, FIFOs, sockets and devices
    const int64_t size = AddFileEntry(full, stat);
    if (size != 0) {
      *total += size;
      ++*count;
    }
  }
  return 1;
}

int FilterCoreFiles(const char* prefix, int64_t* total, int32_t* count) {
  std::vector<sLogFileInfo>& list = State().list;
  const size_t prefixLen = strlen(prefix);
  sLogFileInfo* newest = nullptr;
  int unselected = 0;
  // Files not starting with the prefix are selected; each prefixed one starts unselected while the
  // newest is tracked.
  for (sLogFileInfo& info : list) {
    if (strncmp(info.name, prefix, prefixLen) != 0) {
      info.selected = 1;
      continue;
    }
    info.selected = 0;
    ++unselected;
    if (newest == nullptr ||
        static_cast<uint32_t>(info.mtime) > static_cast<uint32_t>(newest->mtime)) {
      newest = &info;
    }
  }
  if (newest == nullptr) return 0;
  newest->selected = 1;
  --unselected;
  LINK_LOG(kLog, VLOG_INFO, kTag, "[ADDED FILTERED FILE] %s\n", newest->name);
  for (const sLogFileInfo& info : list) {
    // Only nonzero sizes are taken back, matching ScanDirectory: core files of 10, 0 and 20 bytes
    // with the 20-byte one newest lower the total by 10 and the count by 1, and return 2.
    if (info.selected == 0 && info.fileSize != 0) {
      *total -= info.fileSize;
      --*count;
    }
  }
  return unselected;
}

void SetLogScanRoot(char* buffer, size_t size) { velstrncpy(buffer, ".", size); }

void ReadLogFileConf(InetSocket& sock, sLogFileConf& conf) {
  int64_t myid = 0;
  int32_t logyn = 0;
  sock.GetInt64(myid);
  sock.GetInt(logyn);
  conf.myid.store(myid);
  conf.Logyn.store(logyn);
  conf.requested.store(1);
}

void PutLogFileSummary(InetSocket& sock, const sLogFileSummary& summary) {
  sock.PutInt(summary.count);
  sock.PutInt(Clamp(summary.total));
}

sLogFileSummary LogFileSummaryNow() { return State().summary; }

void SetLogUploadHiddenFile(const std::string& name) {
  UploadState& st = State();
  std::lock_guard<std::mutex> lock(st.hiddenMutex);
  st.hidden = name;
}

bool LogUploadRunning() { return State().running.load(); }

void CloseLogUploadSessions() { State().stopSet.ShutdownAll(-1); }
