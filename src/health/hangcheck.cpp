// hangcheck.cpp
#include "hangcheck.h"

#include "abnormaltext.h"
#include "linklog.h"
#include "svcapp.h"

namespace {

constexpr char kTimeLog[] = "thread_time.log";
constexpr char kStatLog[] = "threadstat.log";
constexpr char kStatTag[] = "[ StatMain ]";
// A negative diff means the entry's busy-since lies in the future; below -59 the clock has gone
// back a minute or more. For example, busySince 1000 and now 930 give diff -70, which counts as a
// clock step.
constexpr int64_t kClockBackLimit = -59;

unsigned U32(int64_t v) { return static_cast<unsigned>(v); }

}  // namespace

bool CheckHangEntries(std::map<int32_t, sThreadInfo>& entries, int64_t now, int32_t hangTime,
                      CSvcApp& app) {
  bool any = false;
  bool back = false;
  for (auto& [id, info] : entries) {
    // An entry never marked (busySince 0) gets diff 0, so it can neither hang nor trip the
    // clock-back test. The time log line below still prints the raw now - busySince.
    const int64_t diff = info.busySince > 0 ? now - info.busySince : 0;
    LINK_LOG(kTimeLog, VLOG_INFO, "[D]", "name:[%s],time:[%ld],tdiff:[%ld] \n", info.name,
             static_cast<long>(info.busySince), static_cast<long>(now - info.busySince));
    // The hang test comes first; the clock-back branch is reached only for an entry that is not
    // hung.
    if (diff > hangTime) {
      any = true;
      app.WriteAbnormalFile(kAbnormalThreadStopped, info.name);
      LINK_LOG(kStatLog, VLOG_INFO, kStatTag,
               "Thread [%s]\t id [%u] stime [%u] etime [%u] diff [%d] chkcycle [%d] No "
               "processing...\n",
               info.name, U32(id), U32(info.busySince), U32(info.idleSince), static_cast<int>(diff),
               hangTime);
    } else if (diff < kClockBackLimit) {
      any = true;
      back = true;
      app.WriteAbnormalFile(kAbnormalThreadStopped, "Change Server Time");
      LINK_LOG(kStatLog, VLOG_INFO, kStatTag,
               "Thread [%s]\t id [%u] stime [%u] etime [%u] diff [%d] chkcycle [%d] backtime "
               "[%d] No processing...\n",
               info.name, U32(id), U32(info.busySince), U32(info.idleSince), static_cast<int>(diff),
               hangTime, back ? 1 : 0);
    }
    // The warning also repeats for hung entries. any and back hold the results of this entry and
    // of the entries before it in map order. For example, with hangTime 60 a diff of 31 warns.
    if (diff > hangTime / 2) {
      LINK_LOG(kStatLog, VLOG_INFO, kStatTag,
               "ThreadW [%10s] id:%u stime:%u diff:%d chk:%d hang:%d back:%d\n", info.name, U32(id),
               U32(info.busySince), static_cast<int>(diff), hangTime, any ? 1 : 0, back ? 1 : 0);
    }
    // Clearing an inactive entry makes its diff 0 at the next check until its loop marks it busy
    // again.
    if (info.active == 0) {
      info.busySince = 0;
      info.idleSince = 0;
    }
  }
  if (any) {
    LINK_LOG(kStatLog, VLOG_INFO, kStatTag, "Thread hanguped.. Child process restart now...\n");
    // Every entry is reset, cleared ones included, so the checks that follow see diff 0 until the
    // loops mark themselves again.
    for (auto& [id, info] : entries) info.busySince = now;
  }
  return any;
}
