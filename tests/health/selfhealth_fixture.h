// Shared pieces of the self-health tests: an application whose side files (<program>.dog,
// <program>.abn) and log files lie in a scratch directory that is also the current directory,
// and a clock that a test steps turn by turn.
#ifndef VELMAR_TESTS_SRC_SELFHEALTH_FIXTURE_H_
#define VELMAR_TESTS_SRC_SELFHEALTH_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>

#include "mainapp.h"
#include "monitor/cwd_scratch.h"
#include "selfclock.h"
#include "vlog.h"

namespace selfhealth {

// Reaches the service frame's start-up steps that a test needs without running the service:
// the side-file names and the logger (InitPaths), and the worker pid.
struct FrameAccess : CMainApp {
  static void OpenPaths(CMainApp* app, const char* argv0) {
    (app->*(&FrameAccess::InitPaths))(argv0);
  }
  static void SetWorkerPid(CMainApp* app, int pid) { (app->*(&FrameAccess::m_nPid)).store(pid); }
};

inline std::string OwnProgramPath() {
  char path[PATH_MAX] = "";
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.entered());
    exe_ = OwnProgramPath();
    ASSERT_FALSE(exe_.empty());
    g_pszArgv0 = exe_.c_str();
    app_ = CMainApp::GetInstance();
    FrameAccess::OpenPaths(app_, exe_.c_str());
    ASSERT_NE(GetLogger(), nullptr);
    GetLogger()->SetLogDir((dir_.path() + "/").c_str());
    GetLogger()->SetLevel(VLOG_TRACE);
  }
  void TearDown() override {
    CMainApp::DestroyInstance();
    g_pszArgv0 = nullptr;
  }

  std::string Program() const { return app_->GetProgramName(); }
  std::string DogFile() const { return dir_.Read(Program() + ".dog"); }
  std::string AbnFile() const { return dir_.Read(Program() + ".abn"); }
  std::string Log(const std::string& name) const { return dir_.Read(name); }
  static int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  CwdScratch dir_;
  std::string exe_;
  CMainApp* app_ = nullptr;
};

// A clock that a checking loop runs on, one turn at a time. Each pause of the loop waits until
// the test grants a turn, then moves the clock on by one second (1000 ms).
class SteppedClock {
 public:
  explicit SteppedClock(int64_t start) : m_nSeconds(start) {}

  SelfClock Clock() {
    SelfClock clock;
    clock.seconds = [this] { return m_nSeconds.load(); };
    clock.milliseconds = [this] { return m_nMillis.load(); };
    clock.pause = [this] { Pause(); };
    return clock;
  }

  void SetSeconds(int64_t s) { m_nSeconds = s; }
  int64_t Seconds() const { return m_nSeconds.load(); }
  void AddMillis(int64_t ms) { m_nMillis += ms; }

  // Lets the loop run n more turns; true once it waits in its next pause.
  bool Turns(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (int i = 0; i < n; ++i) {
      if (!m_cv.wait_for(lock, kLimit, [this] { return m_bInPause; })) return false;
      m_bInPause = false;
      m_bGranted = true;
      m_cv.notify_all();
    }
    return m_cv.wait_for(lock, kLimit, [this] { return m_bInPause; });
  }

  // Every pause returns at once from now on (the loop is about to end).
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bReleased = true;
    m_cv.notify_all();
  }

 private:
  static constexpr std::chrono::seconds kLimit{20};

  void Pause() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bInPause = true;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_bGranted || m_bReleased; });
    m_bGranted = false;
    m_nSeconds += 1;
    m_nMillis += 1000;
  }

  std::atomic<int64_t> m_nSeconds;
  std::atomic<int64_t> m_nMillis{0};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bInPause = false;
  bool m_bGranted = false;
  bool m_bReleased = false;
};

}  // namespace selfhealth

#endif  // VELMAR_TESTS_SRC_SELFHEALTH_FIXTURE_H_
