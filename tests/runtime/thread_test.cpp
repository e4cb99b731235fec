// CThread, CMutext and CCondext.

#include "thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testutil/bounded.h"

namespace {

using Clock = std::chrono::steady_clock;

// A one-shot gate that threads wait on until the test opens it.
class Gate {
 public:
  void Open() {
    m_cond.Lock();
    m_open = true;
    m_cond.Broadcast();
    m_cond.Unlock();
  }
  void Wait() {
    m_cond.Lock();
    while (!m_open) m_cond.Wait();
    m_cond.Unlock();
  }

 private:
  CCondext m_cond;
  bool m_open = false;
};

class CountingThread : public CThread {
 public:
  explicit CountingThread(Gate* gate = nullptr) : m_gate(gate) {}
  std::atomic<int> runs{0};

 protected:
  void Run() override {
    if (m_gate) m_gate->Wait();
    ++runs;
  }

 private:
  Gate* m_gate;
};

TEST(CThread, StartRunsBodyAndJoinClearsStarted) {
  CountingThread t;
  EXPECT_TRUE(t.IsRunning());  // run flag is 1 from construction
  EXPECT_EQ(t.Start(), 1);
  t.Join(-1);
  EXPECT_EQ(t.runs, 1);
  EXPECT_FALSE(t.IsStarted());
  EXPECT_FALSE(t.IsRunning());  // the entry clears it when the body returns

  EXPECT_EQ(t.Start(), 1);  // restart after a join is allowed
  t.Join();
  EXPECT_EQ(t.runs, 2);
}

TEST(CThread, StartOnStartedObjectCreatesNothing) {
  Gate gate;
  CountingThread t(&gate);
  ASSERT_EQ(t.Start(), 1);
  EXPECT_EQ(t.Start(), 0);
  gate.Open();
  t.Join();
  EXPECT_EQ(t.runs, 1);
}

TEST(CThread, JoinOfNeverStartedReturnsAtOnce) {
  CThread t;
  t.Join(-1);
  EXPECT_FALSE(t.IsStarted());
}

// A bounded join gives up on a thread that is still running, which stays joinable, and takes
// it once it has ended.
TEST(CThread, JoinUntilGivesUpAtTheDeadlineAndJoinsOnceEnded) {
  Gate gate;
  CountingThread t(&gate);
  EXPECT_TRUE(t.JoinUntil(Clock::now()));  // never started
  ASSERT_EQ(t.Start(), 1);
  // A join that ignored its deadline would wait for the gate, which opens only afterwards.
  bool joined = true;
  testutil::ReturnsWithin(
      "JoinUntil with a deadline 100 ms ahead",
      [&] { joined = t.JoinUntil(Clock::now() + std::chrono::milliseconds(100)); },
      [&] { gate.Open(); });
  EXPECT_FALSE(joined);
  EXPECT_TRUE(t.IsStarted());
  gate.Open();
  EXPECT_TRUE(t.JoinUntil(Clock::now() + std::chrono::seconds(30)));
  EXPECT_FALSE(t.IsStarted());
  EXPECT_EQ(t.runs.load(), 1);
}

TEST(CThread, StopEndsTheBodysLoop) {
  class Looping : public CThread {
   protected:
    void Run() override {
      while (IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } t;
  ASSERT_EQ(t.Start(), 1);
  t.Stop();
  // The body only ends when it sees the stop, so nothing but Stop can free this join.
  testutil::ReturnsWithin("Join of a stopped looping thread", [&] { t.Join(); });
  EXPECT_FALSE(t.IsRunning());
}

TEST(CThread, StartWithRunsFunctionAndKeepsRunFlag) {
  std::atomic<int> value{0};
  CThread t;
  t.Stop();
  ASSERT_EQ(t.StartWith(
                [](void* arg) -> void* {
                  static_cast<std::atomic<int>*>(arg)->store(7);
                  return nullptr;
                },
                &value),
            1);
  t.Join();
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(t.IsRunning());  // the thread entry is not used, so nothing clears it
}

struct GatedWork {
  Gate gate;
  std::atomic<bool> done{false};
};

void* GatedFunction(void* arg) {
  auto* work = static_cast<GatedWork*>(arg);
  work->gate.Wait();
  work->done = true;
  return nullptr;
}

void WaitUntil(const std::atomic<bool>& flag) {
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (!flag && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(CThread, DetachLetsTheThreadFinishAlone) {
  GatedWork work;
  CThread t;
  ASSERT_EQ(t.StartWith(&GatedFunction, &work), 1);
  t.Detach();
  EXPECT_FALSE(t.IsStarted());
  // Nothing to join any more: returns at once, not when the gate opens.
  testutil::ReturnsWithin(
      "Join after Detach", [&] { t.Join(); }, [&] { work.gate.Open(); });
  work.gate.Open();
  WaitUntil(work.done);
  EXPECT_TRUE(work.done);
}

TEST(CThread, DestroyingARunningThreadDoesNotWait) {
  GatedWork work;
  auto* t = new CThread;
  ASSERT_EQ(t->StartWith(&GatedFunction, &work), 1);
  // A destructor that joined would wait for the gate, which opens only afterwards.
  testutil::ReturnsWithin(
      "delete of a running CThread", [&] { delete t; }, [&] { work.gate.Open(); });
  EXPECT_FALSE(work.done);
  work.gate.Open();
  WaitUntil(work.done);
  EXPECT_TRUE(work.done);
}

TEST(CThread, StartedThreadsBlockTheHandledSignals) {
  sigset_t caller_before;
  pthread_sigmask(SIG_BLOCK, nullptr, &caller_before);

  static sigset_t seen;
  CThread t;
  ASSERT_EQ(t.StartWith(
                [](void*) -> void* {
                  pthread_sigmask(SIG_BLOCK, nullptr, &seen);
                  return nullptr;
                },
                nullptr),
            1);
  t.Join();
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD}) {
    EXPECT_EQ(sigismember(&seen, sig), 1) << strsignal(sig);
  }
  EXPECT_EQ(sigismember(&seen, SIGSEGV), 0);

  sigset_t caller_after;
  pthread_sigmask(SIG_BLOCK, nullptr, &caller_after);
  for (int sig = 1; sig < NSIG; ++sig) {
    EXPECT_EQ(sigismember(&caller_before, sig), sigismember(&caller_after, sig)) << sig;
  }
}

TEST(CMutext, LockAndUnlockReportAndTrackState) {
  CMutext m;
  EXPECT_FALSE(m.IsLocked());
  EXPECT_TRUE(m.Lock());
  EXPECT_TRUE(m.IsLocked());
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.IsLocked());
  {
    CMutextGuard guard(m);
    EXPECT_TRUE(guard.Locked());
    EXPECT_TRUE(m.IsLocked());
  }
  EXPECT_FALSE(m.IsLocked());
}

TEST(CMutext, SerialisesThreads) {
  CMutext m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) {
        CMutextGuard guard(m);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(CCondext, DeadlineCarriesNanosecondsIntoSeconds) {
  struct Row {
    timespec now;
    unsigned ms;
    timespec want;
  };
  const Row rows[] = {
      {{0, 900000000}, 1500, {2, 400000000}},
      {{10, 0}, 0, {10, 0}},
      {{10, 999999999}, 1, {11, 999999}},
      {{5, 500000000}, 999, {6, 499000000}},
      {{100, 0}, 4294967295u, {100 + 4294967, 295000000}},
  };
  for (const Row& row : rows) {
    const timespec got = AddMilliseconds(row.now, row.ms);
    EXPECT_EQ(got.tv_sec, row.want.tv_sec) << row.ms;
    EXPECT_EQ(got.tv_nsec, row.want.tv_nsec) << row.ms;
  }
}

// A wait that nobody signals ends by time-out after about its time. A deadline read on another
// clock than the wait's would put the end years away; the signal given after the hang bound
// frees such a wait.
TEST(CCondext, TimedWaitTimesOut) {
  for (unsigned ms : {0u, 50u, 300u}) {
    CCondext cond;
    int rc = -1;
    bool locked = false;
    Clock::duration elapsed{};
    testutil::ReturnsWithin(
        "TimedWait(" + std::to_string(ms) + ")",
        [&] {
          ASSERT_TRUE(cond.Lock());
          const auto start = Clock::now();
          rc = cond.TimedWait(ms);
          elapsed = Clock::now() - start;
          locked = cond.IsLocked();
          cond.Unlock();
        },
        [&] {
          cond.Lock();
          cond.Signal();
          cond.Unlock();
        });
    EXPECT_TRUE(locked) << ms;
    EXPECT_EQ(rc, 1) << ms;
    EXPECT_GE(elapsed, std::chrono::milliseconds(ms) - std::chrono::milliseconds(5)) << ms;
    EXPECT_LT(elapsed, std::chrono::milliseconds(ms) + std::chrono::seconds(5)) << ms;
  }
}

// A signal given while the waiter waits ends a long wait with 0 well before its time-out. The
// signaller can only take the mutex once the waiter has released it inside the wait.
TEST(CCondext, TimedWaitReturnsZeroWhenSignalled) {
  for (bool broadcast : {false, true}) {
    CCondext cond;
    ASSERT_TRUE(cond.Lock());
    CThread signaller;
    ASSERT_EQ(signaller.StartWith(
                  broadcast ? +[](void* arg) -> void* {
                    auto* c = static_cast<CCondext*>(arg);
                    c->Lock();
                    c->Broadcast();
                    c->Unlock();
                    return nullptr;
                  }
                            : +[](void* arg) -> void* {
                                auto* c = static_cast<CCondext*>(arg);
                                c->Lock();
                                c->Signal();
                                c->Unlock();
                                return nullptr;
                              },
                  &cond),
              1);
    const auto start = Clock::now();
    const int rc = cond.TimedWait(60000);
    const auto elapsed = Clock::now() - start;
    cond.Unlock();
    signaller.Join();
    EXPECT_EQ(rc, 0);
    EXPECT_LT(elapsed, std::chrono::seconds(30));
  }
}

// The stack of a thread started by CThread, measured in a fresh process whose default thread
// stack follows the stack limit set before exec.
void* ReportStack(void*) {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  printf("STACK=%zu\n", size);
  fflush(stdout);
  return nullptr;
}

TEST(ThreadStackChild, ReportsStackSize) {
  if (getenv("VELMAR_STACK_CHILD") == nullptr) GTEST_SKIP() << "helper of ThreadStack tests";
  CThread t;
  ASSERT_EQ(t.StartWith(&ReportStack, nullptr), 1);
  t.Join();
}

size_t StackInChildWithLimit(rlim_t limit) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    rlimit rl{};
    getrlimit(RLIMIT_STACK, &rl);
    rl.rlim_cur = limit;
    if (setrlimit(RLIMIT_STACK, &rl) != 0) _exit(3);
    setenv("VELMAR_STACK_CHILD", "1", 1);
    char filter[] = "--gtest_filter=ThreadStackChild.ReportsStackSize";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter, nullptr};
    execv(self, argv);
    _exit(4);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  const size_t at = out.find("STACK=");
  return at == std::string::npos ? 0 : std::stoul(out.substr(at + 6));
}

TEST(ThreadStack, SmallDefaultIsRaisedToOneMebibyte) {
  rlimit rl{};
  getrlimit(RLIMIT_STACK, &rl);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 512 * 1024) GTEST_SKIP() << "hard limit";
  const size_t size = StackInChildWithLimit(512 * 1024);
  EXPECT_GE(size, 1048576u);
  EXPECT_LT(size, 2u * 1048576u);
}

TEST(ThreadStack, LargeDefaultIsKept) {
  rlimit rl{};
  getrlimit(RLIMIT_STACK, &rl);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 8 * 1048576) GTEST_SKIP() << "hard limit";
  const size_t size = StackInChildWithLimit(8 * 1048576);
  EXPECT_GE(size, 8u * 1048576u - 65536u);
  EXPECT_LE(size, 8u * 1048576u);
}

}  // namespace
