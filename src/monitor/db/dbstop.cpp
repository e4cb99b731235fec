// dbstop.cpp
#include "dbstop.h"

#include <sqlext.h>
#include <time.h>

#include <atomic>
#include <set>

#include "thread.h"

namespace {

// The statement handles of every open cursor. Never destroyed: the cancel rounds may still run
// while the process exits.
class StatementList {
 public:
  void Add(SQLHSTMT stmt) {
    CMutextGuard lock(m_mutex);
    m_handles.insert(stmt);
  }
  void Remove(SQLHSTMT stmt) {
    CMutextGuard lock(m_mutex);
    m_handles.erase(stmt);
  }
  // The lock is held through every cancel, so no handle is freed while one runs.
  int CancelAll() {
    CMutextGuard lock(m_mutex);
    for (SQLHSTMT stmt : m_handles) SQLCancel(stmt);
    return static_cast<int>(m_handles.size());
  }
  int Count() {
    CMutextGuard lock(m_mutex);
    return static_cast<int>(m_handles.size());
  }

 private:
  CMutext m_mutex;
  std::set<SQLHSTMT> m_handles;
};

StatementList& Statements() {
  static auto* list = new StatementList();
  return *list;
}

std::atomic<bool> g_bStopping{false};
std::atomic<bool> g_bRoundsEnd{false};

void SleepMillis(long millis) {
  struct timespec ts {
    millis / 1000, (millis % 1000) * 1000000L
  };
  nanosleep(&ts, nullptr);
}

// Cancels every listed statement each round until DbStopEnd.
class CancelRounds : public CThread {
 protected:
  void Run() override {
    while (!g_bRoundsEnd) {
      DbCancelAll();
      SleepMillis(kCancelRoundMillis);
    }
  }
};

}  // namespace

void DbStopRegister(SQLHSTMT stmt) { Statements().Add(stmt); }

void DbStopUnregister(SQLHSTMT stmt) { Statements().Remove(stmt); }

bool DbStopping() { return g_bStopping; }

int DbCancelAll() { return Statements().CancelAll(); }

int DbStatementCount() { return Statements().Count(); }

void DbStopBegin() {
  if (g_bStopping.exchange(true)) return;
  g_bRoundsEnd = false;
  // Detached and never destroyed: a round can wait inside the driver past the process's end.
  static auto* rounds = new CancelRounds();
  if (rounds->Start() == 1) rounds->Detach();
}

void DbStopEnd() { g_bRoundsEnd = true; }

void DbStopReset() { g_bStopping = false; }
