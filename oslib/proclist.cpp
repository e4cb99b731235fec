// proclist.cpp
#include "proclist.h"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dirreader.h"
#include "kthreads.h"
#include "procroot.h"
#include "stdfile.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

constexpr const char* kLog = "osproc.log";

// A name given by a caller, masked for the log.
struct MaskedName {
  char text[sizeof(ProcItem::name)];
  explicit MaskedName(const char* name) { MaskCmdPassword(name, text, sizeof(text)); }
};

// What one pass samples: every process, or those whose command line keep accepts. The
// boot time is read once per pass, before the first sample.
struct Pass {
  time_t now;
  const ProcKeep* keep;
  std::optional<time_t> boot;
  std::optional<std::vector<long>> kernelThreads;

  time_t Boot() {
    if (!boot) boot = ProcBootTime();
    return *boot;
  }
  // Read once, at the first process without a command line.
  bool IsKernelThread(long pid) {
    if (!kernelThreads) kernelThreads = KernelThreadPids();
    return ListsPid(*kernelThreads, pid);
  }
};

// True when the pass samples pid: its command line (what full would hold after the sample)
// is accepted. A process that is gone counts as a failed sample. A kernel thread is never a
// process a caller looks for: it has no command line, and its short name is not read.
bool Wanted(const ProcList& list, long pid, Pass& pass, bool& failed) {
  if (pass.keep == nullptr) return true;
  static const ProcItem kFresh{};
  const auto it = list.find(pid);
  char full[sizeof(ProcItem::full)];
  ItemCmdlineText(it != list.end() ? it->second : kFresh, pid, full);
  if (full[0] == '\0') {
    if (pass.IsKernelThread(pid)) return false;
    failed = !ItemShortNameText(pid, full);
  }
  return !failed && (*pass.keep)(full);
}

// Samples one pid of the listing into the table; true when the sample succeeded.
bool SampleProcess(ProcList& list, const char* entry, Pass& pass) {
  const long pid = std::strtol(entry, nullptr, 10);
  bool failed = false;
  if (!Wanted(list, pid, pass, failed)) {
    if (failed) LogToFile(kLog, "OsProcListGet: Item Fail(%s)\n", entry);
    return false;
  }
  auto it = list.find(pid);
  if (it != list.end()) {
    if (ItemGetInPass(&it->second, pid, pass.Boot())) {
      return true;
    }
    LogToFile(kLog, "OsProcListGet: Item Fail(%s)\n", entry);
    return false;
  }
  ProcItem item{};
  item.pid = static_cast<uint32_t>(pid);
  if (!ItemGetInPass(&item, pid, pass.Boot())) {
    LogToFile(kLog, "OsProcListGet: Item Fail(%s)\n", entry);
    return false;
  }
  auto added = list.emplace(pid, item).first;
  const ProcItem& p = added->second;
  LogToFile(kLog, "OsProcListGet Add: now [%u] dt [%u] pid [%u] full [%s] user [%s]\n",
            static_cast<unsigned>(pass.now), static_cast<unsigned>(p.tv.tv_sec), p.pid, p.full,
            p.user);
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
                static_cast<unsigned>(now), static_cast<unsigned>(p.tv.tv_sec), p.pid, p.full,
                p.user);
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

// One pass over the listing of /proc, then the sweep; returns the number sampled.
int ListPass(ProcList& list, const ProcKeep* keep) {
  Pass pass{std::time(nullptr), keep, std::nullopt, std::nullopt};
  LogToFile(kLog, "OsProcListGet Begin\n");
  std::set<int64_t> sampled;
  DirReader dir;
  if (dir.Open(ProcRoot().c_str())) {
    char name[256];
    while (dir.Read(name, sizeof(name))) {
      if (std::isdigit(static_cast<unsigned char>(name[0])) && SampleProcess(list, name, pass)) {
        sampled.insert(std::strtol(name, nullptr, 10));
      }
    }
  } else {
    LogToFile(kLog, "OsProcListGet: /proc Open ERROR.\n");
  }
  Sweep(list, sampled, pass.now);
  const int count = static_cast<int>(sampled.size());
  LogToFile(kLog, "OsProcListGet End Count %d\n", count);
  return count;
}

}  // namespace

int OsProcListGet(ProcList* list, int /*flag*/) { return ListPass(*list, nullptr); }

int OsProcListGetMatching(ProcList* list, const ProcKeep& keep) { return ListPass(*list, &keep); }

int OsProcStop(ProcStopItem* req) {
  LogToFile(kLog, "OsProcStop(%u, %s) Start.\n", req->pid, MaskedName(req->name).text);
  ProcItem item{};
  if (!ItemGet(&item, static_cast<long>(req->pid))) {
    LogToFile(kLog, "OsProcStop: Process not found.\n");
    std::snprintf(req->msg, sizeof(req->msg), "PID[%u] process not found.", req->pid);
    return 0;
  }
  if (std::strcmp(req->name, item.name) != 0) {
    LogToFile(kLog, "OsProcStop: Process name not match.[%s]\n", item.name);
    std::snprintf(req->msg, sizeof(req->msg), "PID[%u] process name mismatch. [%s]", req->pid,
                  item.name);
    return 0;
  }
  LogToFile(kLog, "OsProcStop: Process match.[%s]\n", item.name);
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
