// procitem.cpp
#include "procitem.h"

#include <openssl/crypto.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmdmask.h"
#include "dirreader.h"
#include "osload.h"
#include "osmem.h"
#include "procroot.h"
#include "samplerlock.h"
#include "stdfile.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

constexpr const char* kLog = "osproc.log";
constexpr size_t kMaxCmdline = 4095;
constexpr size_t kUserCacheLimit = 1024;

// What one line of /proc/<pid>/stat tells.
struct StatFigures {
  int pid = 0;
  char name[256] = {};
  char state = 0;
  int ppid = 0;
  unsigned long long utime = 0, stime = 0;
  int priority = 0, nice = 0;
  unsigned long long start = 0;  // ticks after boot
  long long vsize = 0, rssPages = 0;
};

struct StatusFigures {
  bool hasVmSize = false;
  long long vsize = 0;
  int nthr = 1;
  long long uid = 0;
};

struct IoFigures {
  long long rchar = 0, wchar = 0, readBytes = 0, writeBytes = 0;
};

std::string PidPath(long pid, const char* file) {
  return ProcPath(std::to_string(pid) + "/" + file);
}

// The name runs from the first '(' to the last ')', since the process chooses it and it
// may hold parentheses and blanks of its own.
void ParseStat(const char* line, StatFigures& s) {
  s.pid = std::atoi(line);
  const char* open = std::strchr(line, '(');
  const char* close = std::strrchr(line, ')');
  if (open == nullptr || close == nullptr || close < open) {
    return;
  }
  const size_t len = std::min<size_t>(static_cast<size_t>(close - open - 1), sizeof(s.name) - 1);
  std::memcpy(s.name, open + 1, len);
  std::sscanf(close + 1,
              " %c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu %*s %*s %d %d %*s %*s %llu "
              "%lld %lld",
              &s.state, &s.ppid, &s.utime, &s.stime, &s.priority, &s.nice, &s.start, &s.vsize,
              &s.rssPages);
}

bool ReadStat(long pid, StatFigures& s) {
  const std::string path = PidPath(pid, "stat");
  char buffer[1024];  // declared first: it outlives the stream that uses it
  UniqueStream fp = OpenStream(path, "re");
  if (!fp) {
    LogToFile(kLog, "ItemGet: file open fail(%s)\n", path.c_str());
    return false;
  }
  // A buffer of our own spares the stream sizing (fstat) and allocating one per process.
  std::setvbuf(fp.get(), buffer, _IOFBF, sizeof(buffer));
  ForEachLine(fp.get(), [&s](const char* line) {
    ParseStat(line, s);
    return false;
  });
  return true;
}

bool StartsWith(const char* line, const char* key) {
  return std::strncmp(line, key, std::strlen(key)) == 0;
}

void ReadStatus(long pid, StatusFigures& st) {
  UniqueStream fp = OpenStream(PidPath(pid, "status"), "re");
  if (!fp) {
    return;
  }
  ForEachLine(fp.get(), [&st](const char* line) {
    if (StartsWith(line, "VmSize:")) {
      st.hasVmSize = std::sscanf(line, "%*s %lld", &st.vsize) == 1;
      st.vsize *= 1024;
    } else if (StartsWith(line, "Threads:")) {
      std::sscanf(line, "%*s%d", &st.nthr);
    } else if (StartsWith(line, "Uid:")) {
      std::sscanf(line, "%*s%*d%lld", &st.uid);
    }
    return true;
  });
}

bool ReadIo(long pid, IoFigures& io) {
  UniqueStream fp = OpenStream(PidPath(pid, "io"), "re");
  if (!fp) {
    return false;
  }
  ForEachLine(fp.get(), [&io](const char* line) {
    long long* target = StartsWith(line, "rchar:")         ? &io.rchar
                        : StartsWith(line, "wchar:")       ? &io.wchar
                        : StartsWith(line, "read_bytes:")  ? &io.readBytes
                        : StartsWith(line, "write_bytes:") ? &io.writeBytes
                                                           : nullptr;
    if (target != nullptr) std::sscanf(line, "%*s %lld", target);
    return true;
  });
  return true;
}

// Open descriptors, or -1 when the directory cannot be listed.
int CountDescriptors(long pid) {
  DirReader dir;
  if (!dir.Open(PidPath(pid, "fd").c_str())) {
    return -1;
  }
  int count = 0;
  char name[256];
  while (dir.Read(name, sizeof(name))) {
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ++count;
  }
  return count;
}

// User names from the password database, cached: a table pass looks up the same few users
// for every process. Called under ItemGet's mutex. An empty name means no entry.
const std::string& UserName(uid_t uid) {
  static std::map<uid_t, std::string> cache;
  if (auto it = cache.find(uid); it != cache.end()) {
    return it->second;
  }
  if (cache.size() >= kUserCacheLimit) cache.clear();
  std::string name;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr) name = found->pw_name;
  return cache.emplace(uid, std::move(name)).first->second;
}

void SetState(ProcItem& item, char letter) {
  static constexpr struct {
    char letter;
    int32_t code;
    const char* text;
  } kStates[] = {{'S', 1, "Sleep"},  {'D', 2, "Unintr"}, {'R', 3, "Run"},
                 {'Z', 4, "Zombie"}, {'T', 5, "Stop"},   {'W', 7, "Swap"}};
  item.state = 0;
  std::snprintf(item.statusname, sizeof(item.statusname), "Status (%c)", letter);
  for (const auto& s : kStates) {
    if (s.letter == letter) {
      item.state = s.code;
      velstrncpy(item.statusname, s.text, sizeof(item.statusname));
    }
  }
}

bool IsPrintable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// The password argument of a command line masked while the arguments are still apart, so that
// a password with blanks in it is masked whole; the result is cut to kMaxCmdline bytes. Returns
// the new length.
size_t MaskPasswordInPlace(unsigned char* buf, size_t n) {
  const std::string_view raw(reinterpret_cast<char*>(buf), n);
  if (!HasPasswordArg(raw)) return n;  // most command lines: nothing to copy
  std::string masked = MaskCmdlineBytes(raw);
  OPENSSL_cleanse(buf, n);
  const size_t length = std::min(masked.size(), kMaxCmdline);
  std::memcpy(buf, masked.data(), length);
  return length;
}

// The command line with its zero separators turned into blanks and its password masked (no
// record ever holds another process's password). Returns false when nothing could be read.
bool ReadCmdline(long pid, char (&full)[4096]) {
  UniqueStream fp = OpenStream(PidPath(pid, "cmdline"), "rbe");
  if (!fp) {
    return false;
  }
  // Read straight into buf: no stream buffer to size (fstat) and allocate per process.
  std::setvbuf(fp.get(), nullptr, _IONBF, 0);
  unsigned char buf[kMaxCmdline + 1];
  size_t n = std::fread(buf, 1, kMaxCmdline, fp.get());
  if (n == 0) {
    return false;
  }
  n = MaskPasswordInPlace(buf, n);
  for (size_t i = 0; i < n; ++i) {
    if (!IsPrintable(buf[i]) && i + 1 < n && IsPrintable(buf[i + 1])) {
      buf[i] = ' ';
    } else if (buf[i] == '\r' || buf[i] == '\n') {
      buf[i] = '?';
    }
  }
  buf[n] = '\0';
  for (size_t len = std::strlen(reinterpret_cast<char*>(buf));
       len > 1 && std::isspace(buf[len - 1]); --len) {
    buf[len - 1] = '\0';
  }
  velstrncpy(full, reinterpret_cast<char*>(buf), sizeof(full));
  return true;
}

// Total memory in bytes, sampled once per process-file-system root.
int64_t TotalMemory() {
  static int64_t total = 0;
  static unsigned generation = 0;
  if (generation != ProcRootGeneration()) {
    total = 0;
    generation = ProcRootGeneration();
  }
  if (total <= 0) {
    OsMemInfo mem{};
    OsMemGet(&mem);
    total = mem.total;
  }
  return total;
}

// Centiseconds from then to now, microseconds truncated.
int64_t ElapsedCentis(const struct timeval& now, const struct timeval& then) {
  int64_t sec = now.tv_sec - then.tv_sec;
  int64_t usec = now.tv_usec - then.tv_usec;
  if (usec < 0) {
    sec -= 1;
    usec += 1000000;
  }
  return sec * 100 + usec / 10000;
}

void StoreCpu(ProcItem& item, const StatFigures& s, uint64_t prevTicks, int64_t elapsed) {
  item.ticks = s.utime + s.stime;
  item.cputime = static_cast<uint32_t>(item.ticks / 100);
  if (item.ticks < prevTicks) {
    item.pcpu = 0;  // not the process of the previous sample: start afresh
    return;
  }
  if (elapsed <= 0) {
    return;
  }
  item.pcpu = static_cast<float>(static_cast<double>(item.ticks - prevTicks) * 100.0 /
                                 static_cast<double>(elapsed));
  if (item.pcpu > 100) {
    LogToFile("procsnap.log",
              "PID[%u] PrevCpu[%llu] CurrCpu[%llu]=UTime[%llu]+STime[%llu]diff[%f]\n", item.pid,
              static_cast<unsigned long long>(prevTicks),
              static_cast<unsigned long long>(item.ticks), s.utime, s.stime,
              static_cast<double>(elapsed));
  }
}

void StoreIo(ProcItem& item, long pid, time_t prevSec, int64_t prevIo) {
  IoFigures io;
  if (!ReadIo(pid, io)) {
    LogToFile(kLog, "PID[%u] /proc/%u/io file open fail.\n", item.pid, item.pid);
  }
  long long total = io.rchar + io.wchar;
  if (total <= 0) total = io.readBytes + io.writeBytes;
  const time_t nowSec = item.tv.tv_sec;
  item.io_rate = 0;
  if (prevSec > 0 && nowSec > 0 && nowSec - prevSec > 0 && prevIo < total) {
    item.io_rate = static_cast<float>((total - prevIo) / (nowSec - prevSec));
  }
  item.io = total;
}

void StoreSample(ProcItem& item, long pid, const StatFigures& s, const StatusFigures& st,
                 const struct timeval& now, time_t bootTime) {
  const uint64_t prevTicks = item.ticks;
  const time_t prevSec = item.tv.tv_sec;
  const int64_t prevIo = item.io;
  const int64_t elapsed = ElapsedCentis(now, item.tv);
  item.pid = static_cast<uint32_t>(pid);
  item.tv = now;
  item.ppid = static_cast<uint32_t>(s.ppid);
  item.priority = s.priority;
  item.nice = s.nice;
  item.start_time = static_cast<uint32_t>(bootTime + static_cast<time_t>(s.start / 100));
  item.vsize = st.hasVmSize ? st.vsize : s.vsize;
  item.nproc = 1;
  item.nthr = st.nthr;
  item.rss = s.rssPages * ::getpagesize();
  if (const int64_t total = TotalMemory(); total > 0) {
    item.pmem =
        static_cast<float>(static_cast<double>(item.rss) * 100.0 / static_cast<double>(total));
  }
  StoreCpu(item, s, prevTicks, elapsed);
  StoreIo(item, pid, prevSec, prevIo);
  if (const int fds = CountDescriptors(pid); fds >= 0) item.fd = fds;
  if (const std::string& user = UserName(static_cast<uid_t>(st.uid)); !user.empty()) {
    velstrncpy(item.user, user.c_str(), sizeof(item.user));
  }
  SetState(item, s.state);
  ReadCmdline(pid, item.full);  // no bytes: full keeps its text
  if (item.full[0] == '\0') velstrncpy(item.full, s.name, sizeof(item.full));
  velstrncpy(item.name, item.full, sizeof(item.name));
}

}  // namespace

time_t ProcBootTime() { return std::time(nullptr) - OsUptimeGet(); }

void ItemCmdlineText(const ProcItem& item, long pid, char (&full)[4096]) {
  velstrncpy(full, item.full, sizeof(full));
  ReadCmdline(pid, full);
}

int ItemShortNameText(long pid, char (&full)[4096]) {
  StatFigures s;
  if (!ReadStat(pid, s) || s.pid != pid) {
    return 0;
  }
  velstrncpy(full, s.name[0] != '\0' ? s.name : "<noname>", sizeof(full));
  return 1;
}

namespace {

// ItemGet; the boot time is read after a successful stat read unless the caller gives it.
int Sample(ProcItem* item, long pid, std::optional<time_t> bootTime) {
  static CMutext m_mutex;
  CMutextGuard lock(m_mutex);
  if (!SamplerLocked(lock)) {
    return 0;
  }
  TotalMemory();
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  StatFigures s;
  StatusFigures st;
  if (ReadStat(pid, s)) {
    ReadStatus(pid, st);
  }
  int result = 0;
  if (s.pid != pid) {
    LogToFile(kLog, "ItemGet: PID not match. (%ld) != (%d)\n", pid, s.pid);
  } else {
    StoreSample(*item, pid, s, st, now, bootTime ? *bootTime : ProcBootTime());
    result = 1;
  }
  if (item->name[0] == '\0') {
    velstrncpy(item->name, "<noname>", sizeof(item->name));
  }
  return result;
}

}  // namespace

int ItemGet(ProcItem* item, long pid) { return Sample(item, pid, std::nullopt); }

int ItemGetInPass(ProcItem* item, long pid, time_t bootTime) { return Sample(item, pid, bootTime); }
