// webth.h
//
// CWebMgr starts the monitor sessions: about once per collection cycle plus one second it
// starts a detached thread that logs in to the manager as a monitor session and then serves the
// manager's requests, so that the manager can fetch data and push configuration even when it
// cannot reach the agent's port. At most 10 such sessions run at once; with 10 running the
// starter only sleeps.
//
// The first-configuration flag is 1 from construction. Every session started while it is 1
// asks for the first configuration; the first of them that logs in (reply 1) clears it once its
// dispatcher loop has ended. The collector starts no collection pass while the flag is 1.
//
// Every session raises the live-session count of the environment before its thread starts and
// lowers it when the thread ends (or did not start), so the application can wait for running
// sessions before it frees what they use.
#ifndef VELMAR_SRC_WEBTH_H_
#define VELMAR_SRC_WEBTH_H_

#include <atomic>
#include <cstdint>

#include "linkenv.h"
#include "sockth.h"
#include "thread.h"

class CWebMgr : public CThread {
 public:
  static constexpr int32_t kMaxSessions = 10;
  static constexpr int32_t kThreadId = 3;  // id in the thread registry
  static constexpr int kBusyMarkSeconds = 30;

  explicit CWebMgr(CLinkEnv* env = nullptr);
  ~CWebMgr() override;

  // Names the log file "agent_webth.log". Returns 0.
  int Init();
  CLinkEnv& Env() const;

  // 1 until a first-configuration session has been served; read by the collector.
  int32_t GetFirstConf() const { return m_nFirstConf.load(); }
  // The stop step: shuts down the socket of every monitor session, from its connection on
  // (handshake and login included); each session thread then fails its next receive and
  // closes its own socket.
  void CloseSessions() { m_sessFds.ShutdownAll(-1); }
  // Monitor-session threads now running.
  int32_t GetSessCount() const { return m_nSessCount.load(); }
  int32_t GetCycle() const { return m_nCycle.load(); }
  // Seconds since the previous call (0 when no time was stored), storing the current time.
  int32_t GetElapsed();

 protected:
  // The starter loop.
  void Run() override;

 private:
  static void* RunMonitorSession(void* self);

  bool Running();
  void StartSession(CThread& starter);
  // Sleeps the cycle in one-second steps, marking the thread busy when a mark is due.
  void SleepCycle(int32_t cycle);
  void MarkBusyWhenDue();
  void ServeSession();
  void EndSession();

  CLinkEnv* m_env;
  char m_szLogFile[20] = "";
  std::atomic<int32_t> m_nSessCount{0};
  SessionFdSet m_sessFds;  // sockets of the connected sessions
  std::atomic<int32_t> m_nCycle{60};
  int32_t m_nLastCall;
  std::atomic<int32_t> m_nFirstConf{1};
  int32_t m_nInstNo = 0;
  time_t m_lastMark = 0;
};

#endif  // VELMAR_SRC_WEBTH_H_
