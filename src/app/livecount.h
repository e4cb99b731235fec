// livecount.h
//
// CLiveCount counts the agent's live sessions: manager connections from the moment they are
// accepted, monitor sessions, and the log-upload thread. These run on detached threads that the
// worker never joins, so before the worker frees what they use (the cipher state, the alert
// manager, the self-abnormal events) it closes the count and waits, for a bounded time, until
// every session has ended.
//
// A session calls Begin before it uses anything shared and End as the last thing it does; Begin
// refuses once the count is closed, and the caller then drops the connection at once.
#ifndef VELMAR_SRC_LIVECOUNT_H_
#define VELMAR_SRC_LIVECOUNT_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

class CLiveCount {
 public:
  CLiveCount() = default;
  CLiveCount(const CLiveCount&) = delete;
  CLiveCount& operator=(const CLiveCount&) = delete;

  // Counts one more session; false (nothing counted) once the count is closed.
  bool Begin();
  // Ends one counted session; a call without a matching Begin changes nothing.
  void End();
  int Count() const;
  // Refuses further sessions, then waits until the count is 0 or the limit has passed. true
  // when no session is left.
  bool CloseAndWait(std::chrono::milliseconds limit);

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_idle;
  int m_nCount = 0;
  bool m_bClosed = false;
};

#endif  // VELMAR_SRC_LIVECOUNT_H_
