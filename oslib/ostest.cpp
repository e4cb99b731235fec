// ostest.cpp
//
// The process-record self-test.
#include "ostest.h"

#include <time.h>
#include <unistd.h>

#include <cstring>

#include "procitem.h"
#include "velstrncpy.h"

const char* ProcItemVerdict(const ProcItem& item, long elapsedSeconds) {
  if (item.full[0] == '\0') return "full is null";
  if (item.name[0] == '\0') return "name is null";
  if (item.rss == 0) return "rss is 0";
  if (item.pmem == 0.0f) return "pmem is 0";
  if (item.pid == 0) return "pid is 0";
  // Elapsed time comes from whole seconds of time(), so runs near the limit may land on either
  // side. The two samples plus the one-second sleep normally stay well under 6.
  if (elapsedSeconds >= 6) return "time over";
  return nullptr;
}

int ProcItemTest(long pid) {
  if (pid == 0) pid = getpid();
  const time_t begin = time(nullptr);
  ProcItem item;
  // Zeroing gives a fresh record with tv 0, so the first ItemGet only sets the base for the rates.
  memset(&item, 0, sizeof item);
  ItemGet(&item, pid);
  sleep(1);
  // The second sample's pcpu and io_rate cover the one-second gap since the first.
  ItemGet(&item, pid);
  velfprintf(stderr,
             "[osget] pid [%u] name [%s] full [%s] pcpu [%.2f] pmem [%.2f] rss [%lld] vsize [%lld] "
             "cputime [%u] state [%d] statusname [%s] fd [%d]\n",
             item.pid, item.name, item.full, static_cast<double>(item.pcpu),
             static_cast<double>(item.pmem), static_cast<long long>(item.rss),
             static_cast<long long>(item.vsize), item.cputime, item.state, item.statusname,
             item.fd);
  const char* verdict = ProcItemVerdict(item, static_cast<long>(time(nullptr) - begin));
  if (verdict != nullptr) {
    velfprintf(stderr, "ProcItem Result [===Fail (%s)===]\n", verdict);
    return 0;
  }
  velfprintf(stderr, "ProcItem Result [OK]\n");
  return 1;
}
