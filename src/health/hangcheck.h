// hangcheck.h
//
// The thread-hang check. Every long-running worker loop marks its registry entry busy at least
// every 30 seconds; the check, run every 5 seconds by the self-abnormal thread, looks at every
// entry and asks for a restart when one has not been marked for longer than the hang time, or
// when the clock went back a minute or more (which makes every marked loop look hung):
//
//   diff = now - busy-since (0 for an entry never marked)
//   diff > hang time    the loop hung: code 12105 and the thread's name go to the abnormal-exit
//                       file, for the next worker to report
//   diff < -59          the clock went back: 12105 and "Change Server Time"
//   diff > hang time/2  a warning line only
//
// After a restart decision every entry's busy-since becomes now, so the next check finds
// nothing while the watchdog ends the worker. Entries still inactive get their times cleared.
// The log lines go to "thread_time.log" (every entry) and "threadstat.log" (hangs, warnings).
#ifndef VELMAR_SRC_HANGCHECK_H_
#define VELMAR_SRC_HANGCHECK_H_

#include <cstdint>
#include <map>

#include "threadreg.h"

class CSvcApp;

// Checks the entries (the caller holds the registry lock) as described above, writing the
// abnormal-exit file through app. True when the worker must restart; the caller then writes
// RESTART to the dog file once it has released the lock.
bool CheckHangEntries(std::map<int32_t, sThreadInfo>& entries, int64_t now, int32_t hangTime,
                      CSvcApp& app);

#endif  // VELMAR_SRC_HANGCHECK_H_
