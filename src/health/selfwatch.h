// selfwatch.h
//
// The resource self-watch of the worker. A plain thread (WatchdogThread) samples the worker's
// own process every 5 seconds and asks the watchdog parent for a restart when it uses too much
// CPU for too long or too much memory; the descriptor count is only logged.
//
// The decision is a restart flag kept between samples, 1 at the start:
//   - CPU above the limit (150 percent during the first 60 seconds after the start or after a
//     restart decision, AGENT_CPU_LIMIT afterwards) sets the flag to 1 once the overuse has
//     lasted AGENT_CPUTIME_LIMIT seconds, and to 0 before that;
//   - memory above AGENT_MEM_LIMIT alone uses the flag as the last CPU overuse left it;
//   - a resident size above 2147483647 bytes clears the flag.
// Both of the last two decisions are logged as warnings, since either can keep a worker that
// overuses memory from restarting. With an overuse and the flag at 1 the reason goes to the
// abnormal-exit file as self-abnormal event 12102 (the next worker reports it) and RESTART to
// the dog file; the watchdog parent ends the worker.
//
// Lines go to "watch.log" (every sample), "watch_warn.log" (more than 100 descriptors) and the
// warnings to the levelled warn file. The state belongs to the self-watch thread alone.
#ifndef VELMAR_SRC_SELFWATCH_H_
#define VELMAR_SRC_SELFWATCH_H_

#include <cstdint>
#include <functional>
#include <string>

#include "procitem.h"
#include "selfclock.h"

class CSvcApp;

struct SelfWatchLimits {
  float cpu = 50.0f;     // percent, after the start window
  int64_t memory = 0;    // bytes; 0: no limit
  int32_t fd = 100;      // descriptor count named in the texts
  int32_t cpuTime = 10;  // seconds an overuse of CPU lasts before a restart
};

class CSelfWatch {
 public:
  static constexpr float kStartCpuLimit = 150.0f;
  static constexpr int64_t kStartWindow = 60;  // seconds
  static constexpr int64_t kSampleGap = 4;     // a sample when more seconds than this passed
  static constexpr int64_t kRssClearLimit = 2147483647;
  static constexpr int32_t kFdWarnCount = 100;

  // What one sample found.
  struct Outcome {
    bool judged = false;  // the record was read and named the worker
    float cpuLimit = 0.0f;
    bool cpuOver = false;
    bool memOver = false;
    bool fdOver = false;
    bool restart = false;  // ask for the restart with reason
    std::string reason;
  };

  CSelfWatch() = default;
  CSelfWatch(const CSelfWatch&) = delete;
  CSelfWatch& operator=(const CSelfWatch&) = delete;

  // The first run in the process: keeps the limits, the worker's pid and the program name; the
  // start window and the sample time begin at now.
  void Start(const SelfWatchLimits& limits, uint32_t pid, const char* programName, int64_t now);
  bool Started() const { return m_bStarted; }
  // True, and the sample time becomes now, when more than 4 seconds lie between the last
  // sample time and now (either way, so a clock step does not stop the sampling).
  bool SampleDue(int64_t now);

  // The process record that the sampler refreshes in place.
  ProcItem& Record() { return m_record; }
  uint32_t Pid() const { return m_nPid; }

  // Judges the record just sampled. read: the sampler's result; now: the time the sample was
  // due; t: the time after sampling (start window, and the new window after a decision).
  Outcome Judge(int read, int64_t now, int64_t t);

  int RestartFlag() const { return m_nRestart; }

 private:
  bool NamesWorker(int read) const;
  // Step of the restart flag for an overuse; logs the overuse line and the warnings.
  void DecideFlag(Outcome& out, int64_t now, int64_t t);
  std::string Reason(const Outcome& out) const;

  bool m_bStarted = false;
  SelfWatchLimits m_limits;
  uint32_t m_nPid = 0;
  std::string m_strProgram;
  ProcItem m_record{};
  int64_t m_nGraceStart = 0;
  int64_t m_nLastSample = 0;
  bool m_bCpuOver = false;
  int32_t m_nCpuOverCount = 0;
  int64_t m_nCpuOverSince = 0;  // 0: not over
  int m_nRestart = 1;
};

// Samples one process into its record: ItemGet in the agent.
using ProcSampler = std::function<int(ProcItem*, long)>;

// The self-watch loop: starts the watch on its first run, then, while app runs, takes a sample
// when one is due and pauses a second.
void RunSelfWatch(CSelfWatch& watch, CSvcApp& app, const SelfWatchLimits& limits,
                  const SelfClock& clock, const ProcSampler& sample);

// Records the reason (12102) in the abnormal-exit file, logs the kill line, then writes RESTART to
// the dog file.
void RequestSelfWatchRestart(CSvcApp& app, const ProcItem& record, const std::string& reason);

// What the application hands to the self-watch thread: itself and its limits.
struct SelfWatchStart {
  CSvcApp* app = nullptr;
  SelfWatchLimits limits;
};

// The body of the self-watch thread (CThread::StartWith; arg: a SelfWatchStart that outlives
// the thread): the loop above over the given application and limits and the worker's own
// process, with the system clock. Returns at once without an application.
void* WatchdogThread(void* arg);

#endif  // VELMAR_SRC_SELFWATCH_H_
