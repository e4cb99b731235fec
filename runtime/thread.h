// thread.h
//
// Thin wrappers over POSIX threads used by every worker of the agent.
//
// CThread owns one thread. A subclass overrides Run() and calls Start(); a short-lived thread
// runs a plain function through StartWith(). Every thread is created with a stack of at least
// 1 MiB (see g_nThreadStackSize) and with the signals that the service frame handles blocked,
// so that only the main thread takes them.
//
// CMutext is a non-recursive mutex whose Lock/Unlock report success; CCondext adds a condition
// variable whose TimedWait runs on the monotonic clock, so that a step of the system clock
// neither stretches nor shortens a wait.
#ifndef VELMAR_RUNTIME_THREAD_H_
#define VELMAR_RUNTIME_THREAD_H_

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

// Stack size of every thread created by CThread; 0 means the system default. The first
// CThread constructor that finds it 0 raises it to 1 MiB when the system default is below that.
extern std::atomic<size_t> g_nThreadStackSize;

// The trace of the thread and socket classes: accepts printf-style arguments, prints nothing.
void DisabledTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A function run by CThread::StartWith.
using ThreadFunc = void* (*)(void*);

class CThread {
 public:
  CThread();
  virtual ~CThread();  // detaches a thread that was neither joined nor detached; never waits

  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts Run() on a new thread. Returns 0 without doing anything when already started;
  // otherwise 1 when the thread was created, 0 when creation failed.
  int Start();
  // Runs function(arg) on a new thread. Does not test whether a thread is already started.
  // Returns 1 when the thread was created, else 0.
  int StartWith(ThreadFunc function, void* arg);
  // Waits without limit for the thread's end when started; the time-out is ignored.
  void Join(int timeout = -1);
  // Waits until the thread has ended or the deadline (monotonic clock) has passed. true when
  // it ended (or was never started); false leaves it running and joinable.
  bool JoinUntil(std::chrono::steady_clock::time_point deadline);
  void Detach();
  // Detaches the thread, then requests its cancellation (deferred: it ends at its next
  // cancellation point).
  void Cancel();

  void Stop() { m_bRun = 0; }
  bool IsRunning() const { return m_bRun != 0; }
  bool IsStarted() const { return m_bStarted != 0; }

  static size_t GetDefaultStackSize();
  static void SetStackSize(size_t bytes);

 protected:
  // The thread body; the base does nothing.
  virtual void Run() {}

 private:
  static void* ThreadEntry(void* self);
  int Create(ThreadFunc function, void* arg);

  pthread_t m_hThread{};
  int m_bStarted = 0;
  int m_bDetached = 0;
  std::atomic<int> m_bRun{1};
  void* m_pStartArg = nullptr;
  ThreadFunc m_pfnStart = nullptr;
};

class CRef {
 public:
  CRef() = default;
  virtual ~CRef() = default;
  virtual void SetFlag() { m_bFlag = 1; }
  virtual void ClearFlag() { m_bFlag = 0; }

 protected:
  int m_nRefCount = 0;
  int m_bFlag = 1;
};

class CMutext : public CRef {
 public:
  CMutext();
  ~CMutext() override;

  CMutext(const CMutext&) = delete;
  CMutext& operator=(const CMutext&) = delete;

  void Init();
  bool Lock();
  bool Unlock();
  bool IsLocked() const { return m_bLocked != 0; }

 protected:
  bool m_bInit = false;
  std::atomic<int> m_bLocked{0};
  pthread_mutex_t m_hMutex;
};

// Holds a CMutext for the lifetime of the guard. Locked() tells whether the lock succeeded;
// the guard unlocks only what it locked.
class CMutextGuard {
 public:
  explicit CMutextGuard(CMutext& mutex) : m_mutex(mutex), m_bLocked(mutex.Lock()) {}
  ~CMutextGuard() {
    if (m_bLocked) m_mutex.Unlock();
  }
  CMutextGuard(const CMutextGuard&) = delete;
  CMutextGuard& operator=(const CMutextGuard&) = delete;
  bool Locked() const { return m_bLocked; }

 private:
  CMutext& m_mutex;
  bool m_bLocked;
};

// The caller holds the object's own mutex (Lock) around Wait and TimedWait.
class CCondext : public CMutext {
 public:
  CCondext();
  ~CCondext() override;

  void Wait();
  // Waits at most the given milliseconds. Returns 0 when signalled, 1 on time-out or failure.
  int TimedWait(unsigned milliseconds);
  void Signal();  // wakes one waiting thread; a signal with nobody waiting is lost
  void Broadcast();

 private:
  pthread_cond_t m_hCond;
};

// The absolute time that lies the given milliseconds after now, nanoseconds carried into
// the seconds so that they stay below one second.
timespec AddMilliseconds(const timespec& now, unsigned milliseconds);

#endif  // VELMAR_RUNTIME_THREAD_H_
