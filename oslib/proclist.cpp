// proclist.cpp
#include "proclist.h"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "dirreader.h"
#include "procroot.h"
#include "stdfile.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

constexpr const char* kLog = "osproc.log";

// A command line (N = 4096) or a process name (N = 256) fit for the log.
template <size_t N>
struct Masked {
  char text[N];
  explicit Masked(const char* cmdline) { MaskCmdPassword(cmdline, text, sizeof(text)); }
};
using MaskedText = Masked<sizeof(ProcItem::full)>;
using MaskedName = Masked<sizeof(ProcItem::name)>;

// Samples one pid of the listing into the table; true when the sample succeeded.
bool SampleProcess(ProcList& list, const char* entry, time_t now) {
  const long pid = std::strtol(entry, nullptr, 10);
  auto it = list.find(pid);
  if (it != list.end()) {
    if (ItemGet(&it->second, pid)) {
      return true;
    }
    LogToFile(kLog, "OsProcListGet: Item Fail(%s)\n", entry);
    return false;
  }
  ProcItem item{};
  item.pid = static_cast<uint32_t>(pid);
  if (!ItemGet(&item, pid)) {
    LogToFile(kLog, "OsProcListGet: Item Fail(%s)\n", entry);
    return false;
  }
  auto added = list.emplace(pid, item).first;
  const ProcItem& p = added->second;
  LogToFile(kLog, "OsProcListGet Add: now [%u] dt [%u] pid [%u] full [%s] user [%s]\n",
            static_cast<unsigned>(now), static_cast<unsigned>(p.tv.tv_sec), p.pid,
            MaskedText(p.full).text, p.user);
  return true;
}

// Drops the entries that were not sampled in this pass and names the parents of the rest.
// Membership of the pass decides, not the sample time, so that a process that ended
// within the second of its last sample, or a step of the clock, changes nothing.
void Sweep(ProcList& list, const std::set<int64_t>& sampled, time_t now) {
  for (auto it = list.begin(); it != list.end();) {
    ProcItem& p = it->second;
    if (sampled.count(it->first) == 0) {
      LogToFile(kLog, "OsProcListGet Del: now [%u] dt [%u] pid [%u] full [%s] user [%s]\n",
                static_cast<unsigned>(now), static_cast<unsigned>(p.tv.tv_sec), p.pid,
                MaskedText(p.full).text, p.user);
      it = list.erase(it);
      continue;
    }
    if (p.ppid != 0) {
      if (auto parent = list.find(p.ppid); parent != list.end()) {
        velstrncpy(p.pname, parent->second.name, sizeof(p.pname));
      }
    }
    if (p.full[0] == '\0') velstrncpy(p.full, p.name, sizeof(p.full));
    ++it;
  }
}

}  // namespace

int OsProcListGet(ProcList* list, int /*flag*/) {
  const time_t now = std::time(nullptr);
  LogToFile(kLog, "OsProcListGet Begin\n");
  std::set<int64_t> sampled;
  DirReader dir;
  if (dir.Open(ProcRoot().c_str())) {
    char name[256];
    while (dir.Read(name, sizeof(name))) {
      if (std::isdigit(static_cast<unsigned char>(name[0])) && SampleProcess(*list, name, now)) {
        sampled.insert(std::strtol(name, nullptr, 10));
      }
    }
  } else {
    LogToFile(kLog, "OsProcListGet: /proc Open ERROR.\n");
  }
  Sweep(*list, sampled, now);
  const int count = static_cast<int>(sampled.size());
  LogToFile(kLog, "OsProcListGet End Count %d\n", count);
  return count;
}

int OsProcStop(ProcStopItem* req) {
  LogToFile(kLog, "OsProcStop(%u, %s) Start.\n", req->pid, MaskedName(req->name).text);
  ProcItem item{};
  if (!ItemGet(&item, static_cast<long>(req->pid))) {
    LogToFile(kLog, "OsProcStop: Process not found.\n");
    std::snprintf(req->msg, sizeof(req->msg), "PID[%u] process not found.", req->pid);
    return 0;
  }
  const MaskedName sampled(item.name);
  if (std::strcmp(req->name, item.name) != 0) {
    LogToFile(kLog, "OsProcStop: Process name not match.[%s]\n", sampled.text);
    std::snprintf(req->msg, sizeof(req->msg), "PID[%u] process name mismatch. [%s]", req->pid,
                  sampled.text);
    return 0;
  }
  LogToFile(kLog, "OsProcStop: Process match.[%s]\n", sampled.text);
  if (::kill(static_cast<pid_t>(req->pid), SIGKILL) != 0) {
    const int err = errno;
    LogToFile(kLog, "OsProcStop: Process kill signal send fail.errno[%d]\n", err);
    std::snprintf(req->msg, sizeof(req->msg), "kill signal send error:%s", std::strerror(err));
    return -1;
  }
  LogToFile(kLog, "OsProcStop: Process kill signal send ok.\n");
  std::snprintf(req->msg, sizeof(req->msg), "PID[%u] kill signal send success.", req->pid);
  return 1;
}

void MaskCmdPassword(const char* cmdline, char* out, size_t size) {
  std::string masked;
  bool maskNext = false;
  for (const char* p = cmdline; *p != '\0';) {
    const size_t blanks = std::strspn(p, " ");
    masked.append(p, blanks);
    p += blanks;
    const size_t len = std::strcspn(p, " ");
    if (len == 0) break;
    const std::string word(p, len);
    masked += maskNext ? "****" : word;
    maskNext = word == "-p";
    p += len;
  }
  velstrncpy(out, masked.c_str(), size);
}
