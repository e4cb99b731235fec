// watchfilelog.cpp
//
// The log-file watch thread, its scan of one definition and the evaluation that follows.
#include "watchfilelog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "filestat.h"
#include "linescan.h"
#include "monhost.h"
#include "monlog.h"
#include "uniquefd.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

constexpr char kWatchTag[] = "WATCH";
// Longest search-text field a scan takes.
constexpr size_t kSearchTextSize = 256;

}  // namespace

std::atomic<CWatchFilelogth*> CWatchFilelogth::s_pInstance{nullptr};

CWatchFilelogth::CWatchFilelogth() = default;

CWatchFilelogth::~CWatchFilelogth() {
  // The process-wide instance clears its own pointer; any other instance ends that one.
  CWatchFilelogth* self = this;
  if (!s_pInstance.compare_exchange_strong(self, nullptr)) DeleteInstance();
}

void CWatchFilelogth::Init(CMonitorHost* host, std::string keyFile) {
  m_pHost = host;
  m_keyFile = std::move(keyFile);
}

CMonitorHost* CWatchFilelogth::Host() const { return m_pHost != nullptr ? m_pHost : MonitorHost(); }

bool CWatchFilelogth::Running() const { return IsRunning() && Host()->IsRunning(); }

void CWatchFilelogth::Run() {
  fputs("CWatchFilelogth Start...\n", stderr);
  MonLog(kLogFile, VLOG_INFO, "RUN", "##### CWatchFilelogth Thread Start ##### \n");
  int64_t lastBeat = 0;
  int64_t lastScan = 0;
  while (Running()) {
    const int64_t now = m_clock.Now();
    if (now - lastBeat > kBusyMarkSeconds) {
      Host()->MarkThreadBusy(kThreadId);
      lastBeat = now;
    }
    if (now - lastScan > kScanSeconds) {
      CheckAlerts(now);
      lastScan = now;
    }
    m_clock.SleepSecond();
  }
  MonLog(kLogFile, VLOG_INFO, "RUN", " ##### CWatchFilelogth Thread End ##### \n");
}

int CWatchFilelogth::CheckAlerts(int64_t) {
  std::vector<sAlert> copies;
  CAlertMgr* mgr = Host()->GetAlertMgr();
  if (mgr != nullptr) mgr->GetAlertItems(static_cast<int>(kAlertLogText), copies, 0.0f);
  PruneMarks(copies);
  const int result = CheckEachAlert(copies);
  MonLog(kLogFile, VLOG_INFO, "ALERT", "Alert End \n");
  return result;
}

int CWatchFilelogth::CheckEachAlert(std::vector<sAlert>& copies) {
  MonLog(kLogFile, VLOG_INFO, "CheckEachAlert", "CheckEachAlert Start size[%d] \n",
         static_cast<int>(copies.size()));
  int result = 0;
  for (sAlert& a : copies) {
    // Each file may take a while (up to 64 MiB): the loop shows it is alive between them.
    if (!Running()) break;
    Host()->MarkThreadBusy(kThreadId);
    result = CheckFileAlert(a);
  }
  return result;
}

int CWatchFilelogth::CheckFileAlert(sAlert& a) {
  CAlertMgr* mgr = Host()->GetAlertMgr();
  if (mgr == nullptr) return 0;
  a.checktime = m_clock.Now();
  // A file that was not read says nothing about the condition: a raised alert stays raised.
  if (ScanWatchedFile(a) >= 0) {
    a.occur = kOccurNow;
    mgr->AlertCheckByItem(&a, kValueText, m_szMatch, a.str2, 0, 0);
  }
  return mgr->UpdateAlertItem(a);
}

int CWatchFilelogth::ScanWatchedFile(sAlert& a) {
  m_szMatch[0] = '\0';
  const char* path = a.str1;
  UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  CFileStat st;
  if (fd.Get() < 0) {
    if (st.Stat(path) != 0) {
      MonLog(kLogFile, VLOG_INFO, kWatchTag, "WATCH:LOG:INCOMP:FILE:STAT:%s\n", path);
    } else {
      MonLog(kLogFile, VLOG_ERROR, kWatchTag, "WATCH:LOG:FAIL:FILE:OPEN:%s\n", path);
    }
    return -1;
  }
  if (st.FStat(fd.Get()) != 0) {
    MonLog(kLogFile, VLOG_INFO, kWatchTag, "WATCH:LOG:INCOMP:FILE:STAT:%s\n", path);
    return -1;
  }
  if (!st.IsReg()) {
    MonLog(kLogFile, VLOG_ERROR, kWatchTag, "WATCH:LOG:FAIL:FILE:NOTREGULAR:%s\n", path);
    return -1;
  }
  // The key file's lines would travel to the manager in the event texts.
  if (IsKeyFile(st)) {
    MonLog(kLogFile, VLOG_ERROR, kWatchTag, "WATCH:LOG:FAIL:FILE:KEYFILE:%s\n", path);
    return -1;
  }

  const int64_t size = st.GetSize();
  auto found = m_marks.find(a.myid);
  const FileMark* mark =
      found != m_marks.end() && found->second.path == path ? &found->second : nullptr;
  const int64_t offset = StartOffset(a, st, mark);
  MonLog(kLogFile, VLOG_INFO, kWatchTag, "WATCH:LOG:%s:%s:%" PRId64 ":%d\n", path, a.str2, offset,
         0);

  char search[kSearchTextSize];
  velstrncpy(search, a.str2, sizeof search);
  std::vector<std::string> texts;
  SplitText(search, ";", texts);
  // The same file at the same size as a cycle ago: its unended last line is complete.
  const bool sameFile = mark != nullptr && mark->dev == st.GetDev() && mark->ino == st.GetInode();
  const bool settled = sameFile && mark->size == size;
  const int64_t end = std::min(size, offset + kMaxScanBytes);
  int result = 0;
  a.readoffset = ScanLines(fd.Get(), offset, end, kMaxLinePiece, settled && end == size,
                           [&](std::string_view line) {
                             if (MatchLine(a, texts, line)) result = 1;
                           });
  m_marks[a.myid] = FileMark{path, st.GetDev(), st.GetInode(), size, a.readoffset};

  SaveState(a);
  MonLog(kLogFile, VLOG_INFO, kWatchTag, "WATCH:LOG:%s:%s:%" PRId64 ":%d\n", path, a.str2,
         static_cast<int64_t>(a.readoffset), result);
  return result;
}

int64_t CWatchFilelogth::StartOffset(const sAlert& a, const CFileStat& st,
                                     const FileMark* mark) const {
  const int64_t size = st.GetSize();
  if (mark != nullptr) {
    // Another file under the same path (a rotation by rename and create) is new from its first
    // byte, however long it already is.
    if (mark->dev != st.GetDev() || mark->ino != st.GetInode()) return 0;
    // This process left the offset at the start of a file that was empty: the lines written
    // since then are new.
    if (a.readoffset == 0 && mark->offset == 0) return 0;
  }
  int64_t offset = a.readoffset;
  if (offset == 0) {
    offset = StateOffset(a);
    if (offset == 0) return size;
  }
  if (offset < 0) return size;
  return offset <= size ? offset : 0;  // a smaller file was truncated or replaced
}

int64_t CWatchFilelogth::StateOffset(const sAlert& a) {
  char key[32];
  snprintf(key, sizeof key, "%lld", static_cast<long long>(a.myid));
  char value[2048];
  if (ReadStateValue(kStateFile, key, value, sizeof value, "") != 1) return -1;
  std::string path;
  int64_t offset = -1;
  if (!ParseStateValue(value, &path, &offset) || path != a.str1) return -1;
  return offset;
}

void CWatchFilelogth::SaveState(const sAlert& a) const {
  // A line end in the path would break the state file's lines: such a path is watched, not kept.
  if (strpbrk(a.str1, "\r\n") != nullptr) return;
  char key[32];
  snprintf(key, sizeof key, "%lld", static_cast<long long>(a.myid));
  const std::string value = std::string(a.str1) + "|" + std::to_string(a.readoffset) + "|";
  WriteStateValue(kStateFile, key, value.c_str());
}

bool CWatchFilelogth::IsKeyFile(const CFileStat& st) const {
  if (m_keyFile.empty()) return false;
  CFileStat key;
  return key.Stat(m_keyFile.c_str()) == 0 && key.GetDev() == st.GetDev() &&
         key.GetInode() == st.GetInode();
}

bool CWatchFilelogth::MatchLine(const sAlert& a, const std::vector<std::string>& texts,
                                std::string_view line) {
  if (line.empty()) return false;
  bool matched = false;
  for (const std::string& text : texts) {
    if (line.find(text) == std::string_view::npos) continue;
    std::string_view shown = line;
    if (shown.ends_with('\n')) shown.remove_suffix(1);
    const size_t n = std::min(shown.size(), sizeof m_szMatch - 1);
    memcpy(m_szMatch, shown.data(), n);
    m_szMatch[n] = '\0';
    MonLog(kLogFile, VLOG_INFO, kWatchTag, "WATCH:LOG:FIND:FILE:LOG:%s\n", a.str1);
    matched = true;
  }
  return matched;
}

void CWatchFilelogth::PruneMarks(const std::vector<sAlert>& copies) {
  std::set<int64_t> ids;
  for (const sAlert& a : copies) ids.insert(a.myid);
  std::erase_if(m_marks, [&](const auto& entry) { return !ids.contains(entry.first); });
}

CWatchFilelogth* CWatchFilelogth::GetInstance() {
  static std::mutex creation;
  std::lock_guard<std::mutex> lock(creation);
  if (s_pInstance.load() == nullptr) s_pInstance = new CWatchFilelogth();
  return s_pInstance.load();
}

CWatchFilelogth* CWatchFilelogth::Instance() { return s_pInstance.load(); }

void CWatchFilelogth::DeleteInstance() { delete s_pInstance.exchange(nullptr); }
