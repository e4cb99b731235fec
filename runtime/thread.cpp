// thread.cpp

#include "thread.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>

// Written by SetStackSize and read once per Create; atomic so a constructor on one thread and a
// Create on another need no lock.
std::atomic<size_t> g_nThreadStackSize{0};

namespace {

// 1 MiB, the floor applied by the first constructor when the system default is smaller.
constexpr size_t kMinStackSize = 1048576;

// The signals that the service frame handles on the main thread; every thread that CThread
// starts has them blocked, so the kernel always delivers them to the main thread.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD}) {
    sigaddset(&set, sig);
  }
  return set;
}

// A thread attribute that is destroyed with its scope.
class ThreadAttr {
 public:
  ThreadAttr() { m_ok = pthread_attr_init(&m_attr) == 0; }
  ~ThreadAttr() {
    if (m_ok) pthread_attr_destroy(&m_attr);
  }
  ThreadAttr(const ThreadAttr&) = delete;
  ThreadAttr& operator=(const ThreadAttr&) = delete;
  bool ok() const { return m_ok; }
  pthread_attr_t* get() { return &m_attr; }

 private:
  pthread_attr_t m_attr;
  bool m_ok;
};

// Blocks the handled signals on the calling thread for its scope, so that a thread created
// meanwhile inherits the blocked mask; the caller's own mask is restored afterwards.
class ScopedSignalBlock {
 public:
  ScopedSignalBlock() {
    const sigset_t set = HandledSignals();
    // SIG_BLOCK adds to the current mask and saves the previous one, so the destructor restores
    // exactly the caller's mask, signals it had blocked itself included.
    pthread_sigmask(SIG_BLOCK, &set, &m_saved);
  }
  ~ScopedSignalBlock() { pthread_sigmask(SIG_SETMASK, &m_saved, nullptr); }
  ScopedSignalBlock(const ScopedSignalBlock&) = delete;
  ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

 private:
  sigset_t m_saved;
};

}  // namespace

void DisabledTrace(const char* /*format*/, ...) {}

CThread::CThread() {
  // A non-zero size, from an earlier constructor or SetStackSize, is never overridden here.
  if (g_nThreadStackSize != 0) return;
  const size_t system_default = GetDefaultStackSize();
  // A default of 512 KiB becomes 1 MiB; a default of 8 MiB leaves the global at 0; an unreadable
  // default (0) changes nothing.
  if (system_default != 0 && system_default < kMinStackSize) SetStackSize(kMinStackSize);
}

CThread::~CThread() {
  // The object must outlive Run, because ThreadEntry writes m_bRun after Run returns.
  if (m_bStarted && !m_bDetached) pthread_detach(m_hThread);
}

size_t CThread::GetDefaultStackSize() {
  ThreadAttr attr;
  size_t size = 0;
  if (!attr.ok() || pthread_attr_getstacksize(attr.get(), &size) != 0) return 0;
  return size;
}

void CThread::SetStackSize(size_t bytes) { g_nThreadStackSize = bytes; }

int CThread::Start() {
  // Only Start has this guard; StartWith creates another thread regardless.
  if (m_bStarted) return 0;
  m_bRun = 1;
  return Create(&CThread::ThreadEntry, this);
}

int CThread::StartWith(ThreadFunc function, void* arg) {
  m_pfnStart = function;
  m_pStartArg = arg;
  m_bRun = 1;
  return Create(function, arg);
}

int CThread::Create(ThreadFunc function, void* arg) {
  ThreadAttr attr;
  const size_t stack_size = g_nThreadStackSize;
  // A failed setstacksize is only traced, and the thread is still created with the attribute's
  // default size.
  if (attr.ok() && stack_size != 0 && pthread_attr_setstacksize(attr.get(), stack_size) != 0) {
    DisabledTrace("CThread: failed to set statck size (%u)\n", static_cast<unsigned>(stack_size));
  }
  // These act on the calling thread; a new thread starts with cancellation enabled and deferred by
  // the POSIX default, which Cancel relies on.
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);

  int rc;
  {
    // The new thread copies the mask at creation, so the signals need to be blocked only around
    // pthread_create.
    ScopedSignalBlock block;
    // When attribute init failed, null gives the system defaults, stack size included.
    rc = pthread_create(&m_hThread, attr.ok() ? attr.get() : nullptr, function, arg);
  }
  if (rc != 0) {
    printf("CThread: pthread_create failed : return %d\n", rc);
    // Returns the unchanged m_bStarted: 0 for a fresh object, 1 when an earlier thread is still
    // recorded as started.
    return m_bStarted;
  }
  m_bStarted = 1;
  m_bDetached = 0;
  return m_bStarted;
}

void* CThread::ThreadEntry(void* self) {
  auto* thread = static_cast<CThread*>(self);
  thread->Run();
  // Reached only by threads from Start; after StartWith, m_bRun stays 1.
  thread->m_bRun = 0;
  return nullptr;
}

void CThread::Join(int /*timeout*/) {
  if (!m_bStarted) return;
  pthread_join(m_hThread, nullptr);
  // Clearing the flag keeps the destructor from detaching a thread already joined.
  m_bStarted = 0;
}

bool CThread::JoinUntil(std::chrono::steady_clock::time_point deadline) {
  if (!m_bStarted) return true;
  for (;;) {
    // pthread_tryjoin_np reaps the thread only when it has already ended, otherwise returning
    // EBUSY without blocking.
    if (pthread_tryjoin_np(m_hThread, nullptr) == 0) {
      m_bStarted = 0;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Sleeps at most 20 ms, less when the deadline is nearer: with 7 ms left it sleeps 7 ms and
    // then tries once more before returning false. The step stays below one second, so tv_sec can
    // be 0.
    const auto step = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                    std::chrono::milliseconds(20));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
    struct timespec ts {
      0, static_cast<long>(ns)
    };
    nanosleep(&ts, nullptr);
  }
}

void CThread::Detach() {
  m_bDetached = 1;
  if (m_bStarted) pthread_detach(m_hThread);
  // A later Join or JoinUntil then returns at once, and the destructor does not detach again.
  m_bStarted = 0;
}

void CThread::Cancel() {
  if (m_bStarted) {
    // Detaching first means nobody has to join the thread once cancellation ends it.
    pthread_detach(m_hThread);
    pthread_cancel(m_hThread);
  }
  m_bDetached = 1;
  m_bStarted = 0;
}

CMutext::CMutext() { Init(); }

CMutext::~CMutext() {
  if (m_bInit) pthread_mutex_destroy(&m_hMutex);
}

void CMutext::Init() {
  // Lock and Unlock call this each time, so a failed init in the constructor is retried.
  if (m_bInit) return;
  m_bInit = pthread_mutex_init(&m_hMutex, nullptr) == 0;
}

bool CMutext::Lock() {
  Init();
  if (!m_bInit || pthread_mutex_lock(&m_hMutex) != 0) return false;
  // The flag is written only after the lock is taken and does not record which thread holds it.
  m_bLocked = 1;
  return true;
}

bool CMutext::Unlock() {
  Init();
  if (!m_bInit || pthread_mutex_unlock(&m_hMutex) != 0) return false;
  m_bLocked = 0;
  return true;
}

CCondext::CCondext() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Deadlines of pthread_cond_timedwait are then read on CLOCK_MONOTONIC, the clock TimedWait
  // uses.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&m_hCond, &attr);
  pthread_condattr_destroy(&attr);
}

CCondext::~CCondext() { pthread_cond_destroy(&m_hCond); }

void CCondext::Wait() {
  // pthread_cond_wait releases m_hMutex while waiting and holds it again on return, hence the
  // flag.
  pthread_cond_wait(&m_hCond, &m_hMutex);
  m_bLocked = 1;
}

int CCondext::TimedWait(unsigned milliseconds) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const timespec deadline = AddMilliseconds(now, milliseconds);
  const int rc = pthread_cond_timedwait(&m_hCond, &m_hMutex, &deadline);
  m_bLocked = 1;
  // Any non-zero code, ETIMEDOUT or another error, maps to 1.
  return rc == 0 ? 0 : 1;
}

void CCondext::Signal() { pthread_cond_signal(&m_hCond); }

void CCondext::Broadcast() { pthread_cond_broadcast(&m_hCond); }

timespec AddMilliseconds(const timespec& now, unsigned milliseconds) {
  constexpr long kNanosPerSecond = 1000000000L;
  timespec deadline;
  deadline.tv_sec = now.tv_sec + milliseconds / 1000;
  // With now at 5 s 900,000,000 ns and 250 ms, nanos is 1,150,000,000, giving 6 s 150,000,000 ns.
  long nanos = now.tv_nsec + static_cast<long>(milliseconds % 1000) * 1000000L;
  deadline.tv_sec += nanos / kNanosPerSecond;
  deadline.tv_nsec = nanos % kNanosPerSecond;
  return deadline;
}
