// osload.cpp
#include "osload.h"

#include <unistd.h>
#include <utmpx.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "dirreader.h"
#include "procroot.h"
#include "samplerlock.h"
#include "stdfile.h"
#include "vlog.h"

namespace {

constexpr const char* kLog = "osperf.log";

void ReadLoadAvg(OsLoadInfo& load) {
  UniqueStream fp = OpenStream(ProcPath("loadavg"), "re");
  if (!fp) {
    LogToFile(kLog, "OsLoadGet: fail to open '/proc/loadavg'\n");
    return;
  }
  // The fourth %f reads the running count of a field like "3/200" and stops at the slash; fields
  // not read keep the zeros of the caller's fresh record.
  std::fscanf(fp.get(), "%f%f%f%f", &load.load1, &load.load5, &load.load15, &load.runque);
  if (load.runque != 0) load.runque -= 1;
}

int CountUserSessions() {
  int users = 0;
  ::setutxent();
  // Counts USER_PROCESS records with a non-empty user name; setutxent rewinds the user database
  // and endutxent closes it.
  while (const struct utmpx* ut = ::getutxent()) {
    if (ut->ut_type == USER_PROCESS && ut->ut_user[0] != '\0') ++users;
  }
  ::endutxent();
  return users;
}

// Entries of the process directory whose name begins with a digit; -1 when it cannot be
// opened.
int CountProcesses() {
  DirReader dir;
  if (!dir.Open(ProcRoot().c_str())) {
    return -1;
  }
  int count = 0;
  char name[256];
  while (dir.Read(name, sizeof(name))) {
    if (std::isdigit(static_cast<unsigned char>(name[0]))) ++count;
  }
  return count;
}

}  // namespace

int OsLoadGet(OsLoadInfo* load) {
  LogToFile(kLog, "OsLoadGet Start\n");
  static CMutext m_mutex;
  // When the lock fails *load keeps its old contents, yet 1 is still returned and the end log
  // shows the old figures.
  if (CMutextGuard lock(m_mutex); SamplerLocked(lock)) {
    OsLoadInfo now{};
    now.time = std::time(nullptr);
    ReadLoadAvg(now);
    now.nusers = CountUserSessions();
    int count = CountProcesses();
    if (count < 0) {
      LogToFile(kLog, "OsLoadGet: fail to open '/proc', retry now\n");
    }
    // A second scan is made whenever the first gives -1 or 0; nproc never goes below 0.
    if (count <= 0) count = CountProcesses();
    now.nproc = count > 0 ? count : 0;
    *load = now;
  }
  LogToFile(kLog, "OsLoadGet End load 1m [%.2f] nusers [%d] rq[%.2f]\n", load->load1, load->nusers,
            load->runque);
  return 1;
}

int OsUptimeGet() {
  UniqueStream fp = OpenStream(ProcPath("uptime"), "re");
  if (!fp) {
    ::sleep(1);
    LogToFile("appuptime.log", "uptime file open fail. retry\n");
    fp = OpenStream(ProcPath("uptime"), "re");
    if (!fp) {
      LogToFile("appuptime.log", "retry uptime file open fail.\n");
      return -1;
    }
  }
  double up = 0;
  double idle = 0;
  if (std::fscanf(fp.get(), "%lf%lf", &up, &idle) < 1) {
    // A file that opens but holds no number gives 0; otherwise the fraction is dropped, e.g.
    // 12345.67 gives 12345.
    return 0;
  }
  return up < 0 ? -1 : static_cast<int>(up);
}
