// sockth.h
//
// The request dispatcher and the agent's TCP server.
//
// On every manager session, whoever opened it, the manager drives the conversation: SockProto
// reads request headers and hands each message code to its handler until the manager sends 5,
// the link fails, or the agent stops. A handler reads the rest of its request from the session
// and writes its own answer; a code without a handler is answered 16 and the loop goes on.
//
// CSessMgr listens on HOSTPORT and gives every accepted connection a detached thread, which
// authenticates the manager (session.h) and then runs SockProto. The descriptor of every
// connection is kept in a set from its thread's start, handshake and authentication included,
// so that the stop step can shut each one down; the connection's own thread then fails its
// next receive and closes it. A peer that connects and then says nothing never holds a stop. At
// most 1023 connection threads run at once: a connection beyond that is closed at once.
#ifndef VELMAR_SRC_SOCKTH_H_
#define VELMAR_SRC_SOCKTH_H_

#include <atomic>
#include <cstdint>
#include <set>

#include "linkenv.h"
#include "session.h"
#include "tcpssl.h"
#include "thread.h"

// ---- dispatcher ----

// Reads the rest of one request (message code given) from the session and answers it.
using RequestHandler = void (*)(CSession& session, int32_t code);

// One row of the routing table.
struct RequestRoute {
  int32_t code;
  RequestHandler handler;
  const char* traceName;  // debug-trace line after the handler, or nullptr
};

// The handler of a code; nullptr for a code without a row.
const RequestRoute* FindRequestRoute(int32_t code);
// Answers with code 16 (unsupported), sub-code 0, empty body.
void AnswerUnsupported(CSession& session, int32_t code);
// Runs one request: its handler, or the answer 16 for an unknown code.
void DispatchRequest(CSession& session, int32_t code);
// The dispatcher loop; returns the last message code received.
int SockProto(CSession& session);

// ---- the TCP server ----

// Descriptors of running manager sessions, under one lock.
class SessionFdSet {
 public:
  // Adds fd; in a closed set it is shut down at once (a connection that arrived during the stop).
  void Push(int fd);
  void Remove(int fd);
  int Count();
  // Shuts down, in both directions, every descriptor but except.
  void ShutdownAll(int except);
  // Shuts down every descriptor and closes the set.
  void Close();

 private:
  CMutext m_mutex;
  std::set<int> m_fds;
  bool m_bClosed = false;
};

class CSessMgr : public CThread {
 public:
  static constexpr int kMaxConnections = 1023;

  explicit CSessMgr(CLinkEnv* env = nullptr);
  ~CSessMgr() override;

  // Preparation hook of the application; nothing depends on it. Returns 0.
  int Init();
  // The environment: the one given, else LinkHost().
  CLinkEnv& Env() const;

  // The stop step: shuts down every session socket and the listener; their owner threads
  // close them. Safe from any thread.
  void CloseAll();
  // Shuts down every session socket other than except.
  void CloseSessions(int except);

  SessionFdSet& Sessions() { return m_sessions; }
  // Connection threads now running.
  int ConnectionCount() const { return m_nConnections.load(); }
  // Lowers the cap on connection threads (tests); at most kMaxConnections.
  void SetMaxConnections(int n) { m_nMaxConnections = n < kMaxConnections ? n : kMaxConnections; }
  // The listener's port once it is open (the kernel's choice when HOSTPORT is 0), else 0.
  int ListenPort() const { return m_nListenPort.load(); }

 protected:
  // The accept loop.
  void Run() override;

 private:
  struct StartRecord;
  static void* ServeConnection(void* arg);

  bool Running();
  void StartConnection(CThread& starter, int fd, const char* peer);
  void OpenListener(int port);
  void CloseListener();

  CLinkEnv* m_env;
  CMutext m_listenerMutex;  // the listener's open, close and shutdown
  STcpSSL m_listener;
  SessionFdSet m_sessions;
  std::atomic<int> m_nConnections{0};
  std::atomic<int> m_nMaxConnections{kMaxConnections};
  std::atomic<int> m_nListenPort{0};
  std::atomic<bool> m_bClosing{false};
};

// Opens the listener on HOSTPORT ("::", else "0.0.0.0"), up to tries times a second apart; the
// descriptor or -1.
int OpenServerSocket(STcpSSL& server, int port, int tries);

// Body of a connection thread: authentication, then the dispatcher.
void ServeManagerConnection(CLinkEnv& env, SessionFdSet& sessions, int fd, const char* peer);

#endif  // VELMAR_SRC_SOCKTH_H_
