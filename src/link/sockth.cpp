#include "sockth.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <ctime>
#include <memory>
#include <new>

#include "abnormalth.h"
#include "alertmgr.h"
#include "debugtrace.h"
#include "evtth.h"
#include "getlogfile.h"
#include "linklog.h"
#include "monmgr.h"
#include "msgcode.h"
#include "selfdiag.h"
#include "upgraderecv.h"
#include "velstrncpy.h"

// ---- dispatcher ----

namespace {

constexpr char kSockProtoLog[] = "SockProto.log";

// Requests whose handler is not part of the agent yet.
//
// 10002 and 10003 carry a list FROM the manager (records of code 1, ended by 5) and are
// never answered; answering them would cross the manager's list on the one cipher chain of the
// link, so until their handlers exist the list is read and dropped.
void SkipManagerList(CSession& session, int32_t /*code*/) {
  int code = kReplyOk;
  while (code == kReplyOk && session.RecvHeader(&code) > 0) {
  }
}

// 10002, 10005 and 10007 go to the collection scheduler once it has plugged itself in.
void ServeCollector(CSession& session, int32_t code) {
  if (ServeCollectorRequest(session, code)) return;
  if (code == DBMSMSG_CONF) {
    SkipManagerList(session, code);
  } else {
    AnswerUnsupported(session, code);
  }
}

// 10003 goes to the alert manager while it exists; without one the list is read and dropped.
void ServeAlertList(CSession& session, int32_t code) {
  CAlertMgr* alerts = session.Env().GetAlertMgr();
  if (alerts != nullptr) {
    alerts->RecvAlertItem(session);
  } else {
    SkipManagerList(session, code);
  }
}

// 10030 goes to the self-diagnosis items while they take requests.
void ServeSelfDiagRequest(CSession& session, int32_t /*code*/) {
  if (SelfDiagReceiver* receiver = GetSelfDiagReceiver()) {
    receiver->Recvselfdiag(session);
    return;
  }
  // No store: the list is read and dropped, never answered (an answer would cross the
  // manager's list on the link's one cipher chain).
  int code = kReplyOk;
  while (code == kReplyOk && session.RecvHeader(&code) > 0) {
  }
}

// 10008 goes to the self-upgrade receiver while one is registered; without one it is answered
// 16.
void ServeUpgrade(CSession& session, int32_t code) {
  if (CUpgradeRecv* receiver = GetUpgradeReceiver()) {
    receiver->ReceiveUpgrade(session);
  } else {
    AnswerUnsupported(session, code);
  }
}

// 10033 goes to the self-abnormal event thread while it exists; without it the answer is 16.
void ServeAbnormalRequest(CSession& session, int32_t code) {
  if (CAbnormalTh* abnormal = GetAbnormalTh()) {
    abnormal->OnRequest(&session);
  } else {
    AnswerUnsupported(session, code);
  }
}

// 51010 (the upload settings) and 10009 (taken without an answer) go to the log-file upload.
void ServeLogFileMessage(CSession& session, int32_t code) { OnLogFileMessage(session, code); }

// The routing table. 10008 goes to the self-upgrade receiver, 10009 and 51010 to the log-file
// upload; 10002, 10005 and 10007 go to the collection scheduler, 10003 to the alert manager,
// 10004 and 10032 to the event queues (evtth.h), 10030 to the self-diagnosis items (selfdiag.h),
// 10033 to the self-abnormal event thread.
constexpr std::array<RequestRoute, 11> kRoutes = {{
    {DBMSMSG_CONF, ServeCollector, "DBMSMSG_CONF\n"},
    {DBMSMSG_ALERT, ServeAlertList, "DBMSMSG_ALERT\n"},
    {DBMSMSG_EVENT, ServeEventRequest, "DBMSMSG_EVENT\n"},
    {DBMSMSG_MONITOR, ServeCollector, "DBMSMSG_MONITOR\n"},
    {DBMSMSG_MON_QUERY, ServeCollector, "DBMSMSG_MON_QUERY\n"},
    {DBMSMSG_UPGRADE, ServeUpgrade, "DBMSMSG_UPGRADE\n"},
    {kMsgLogFile, ServeLogFileMessage, nullptr},
    {DBMSMSG_SELFDIAG, ServeSelfDiagRequest, "DBMSMSG_ALERT\n"},
    {DBMSMSG_LOGDATA, ServeLogDataRequest, nullptr},
    {DBMSMSG_ABNORMAL, ServeAbnormalRequest, nullptr},
    {kMsgLogUploadSettings, ServeLogFileMessage, nullptr},
}};

}  // namespace

const RequestRoute* FindRequestRoute(int32_t code) {
  for (const RequestRoute& route : kRoutes) {
    if (route.code == code) return &route;
  }
  return nullptr;
}

void AnswerUnsupported(CSession& session, int32_t /*code*/) {
  session.SendHeader(kReplyUnsupported, 0);
  session.SendFlush();
}

void DispatchRequest(CSession& session, int32_t code) {
  const RequestRoute* route = FindRequestRoute(code);
  if (route == nullptr) {
    AnswerUnsupported(session, code);
    return;
  }
  route->handler(session, code);
  if (route->traceName != nullptr) DebugTrace("%s", route->traceName);
}

int SockProto(CSession& session) {
  DebugTrace("SockProto Start...\n");
  int code = 0;
  while (session.Env().IsRunning()) {
    const time_t start = time(nullptr);
    const int n = session.RecvHeader(&code);
    const int sub = session.GetSubMsg();
    DebugTrace("num: %d msg: %d, submsg: %d\n", n, code, sub);
    LINK_LOG(kSockProtoLog, VLOG_INFO, "SOCKET", "SockProto Start num: %d msg: %d, submsg: %d\n", n,
             code, sub);
    if (n < 1 || code == kReplyEnd) break;
    DispatchRequest(session, code);
    LINK_LOG(kSockProtoLog, VLOG_INFO, "SOCKET", "SockProto End num: %d msg: %d Elapsed %ld\n", n,
             code, static_cast<long>(time(nullptr) - start));
  }
  DebugTrace("SockProto End Elapsed \n");
  return code;
}

// ---- descriptor set ----

void SessionFdSet::Push(int fd) {
  CMutextGuard lock(m_mutex);
  m_fds.insert(fd);
  if (m_bClosed) shutdown(fd, SHUT_RDWR);
}

void SessionFdSet::Remove(int fd) {
  CMutextGuard lock(m_mutex);
  m_fds.erase(fd);
}

int SessionFdSet::Count() {
  CMutextGuard lock(m_mutex);
  return static_cast<int>(m_fds.size());
}

void SessionFdSet::ShutdownAll(int except) {
  CMutextGuard lock(m_mutex);
  for (int fd : m_fds) {
    if (fd != except) shutdown(fd, SHUT_RDWR);
  }
}

void SessionFdSet::Close() {
  CMutextGuard lock(m_mutex);
  m_bClosed = true;
  for (int fd : m_fds) shutdown(fd, SHUT_RDWR);
}

// ---- the TCP server ----

int OpenServerSocket(STcpSSL& server, int port, int tries) {
  server.SetTimeout(5);
  int fd = -1;
  for (int i = 0; i < tries; ++i) {
    fd = server.Open(port);
    if (fd > 0) {
      LINK_LOG(kSessLog, VLOG_INFO, "SOCKET", "SERV:SOCK:OPEN:PORT:%d\n", port);
      break;
    }
    server.Close();
    if (i + 1 < tries) sleep(1);
  }
  if (fd == -1) LINK_LOG(kSessLog, VLOG_ERROR, "SOCKET", "SERV:SOCK:FAIL:PORT:%d\n", port);
  return fd;
}

void ServeManagerConnection(CLinkEnv& env, SessionFdSet& sessions, int fd, const char* peer) {
  std::unique_ptr<CSession> session(new (std::nothrow) CSession(env));
  if (!session) {
    LINK_LOG(kSessLog, VLOG_ERROR, "SOCKET", "SESS:FAIL:MEM:ALLOCATE\n");
    close(fd);
    return;
  }
  session->SetSocket(fd);
  // In the stop set before the handshake: a peer that never finishes it cannot hold a stop.
  sessions.Push(fd);
  if (AuthenticateManager(*session, peer)) {
    SockProto(*session);
  } else {
    LINK_LOG(kSessLog, VLOG_ERROR, "SOCKET", "SESS:FAIL:AUTH:KEY\n");
  }
  sessions.Remove(fd);
  session->CloseLink();
}

struct CSessMgr::StartRecord {
  CSessMgr* owner;
  int fd;
  char peer[64];
};

CSessMgr::CSessMgr(CLinkEnv* env) : m_env(env) {}

CSessMgr::~CSessMgr() = default;

int CSessMgr::Init() { return 0; }

CLinkEnv& CSessMgr::Env() const { return m_env != nullptr ? *m_env : LinkHost(); }

bool CSessMgr::Running() { return !m_bClosing && IsRunning() && Env().IsRunning(); }

void CSessMgr::CloseSessions(int except) { m_sessions.ShutdownAll(except); }

void CSessMgr::CloseAll() {
  m_bClosing = true;
  m_sessions.Close();
  CMutextGuard lock(m_listenerMutex);
  const int fd = m_listener.GetSocket();
  if (fd > 0) shutdown(fd, SHUT_RDWR);
}

void* CSessMgr::ServeConnection(void* arg) {
  std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(arg));
  CSessMgr& owner = *record->owner;
  CLinkEnv& env = owner.Env();
  ServeManagerConnection(env, owner.m_sessions, record->fd, record->peer);
  --owner.m_nConnections;
  env.SessionEnd();
  return nullptr;
}

void CSessMgr::StartConnection(CThread& starter, int fd, const char* peer) {
  CLinkEnv& env = Env();
  if (!env.SessionBegin()) {
    close(fd);
    return;
  }
  if (++m_nConnections > m_nMaxConnections) {
    LINK_LOG(kSessLog, VLOG_WARN, "SOCKET", "SERV:SOCK:FULL:CLOSE:%s\n", peer);
    close(fd);
    --m_nConnections;
    env.SessionEnd();
    return;
  }
  auto* record = new (std::nothrow) StartRecord{this, fd, {}};
  if (record != nullptr) velstrncpy(record->peer, peer, sizeof record->peer);
  if (record == nullptr || starter.StartWith(&CSessMgr::ServeConnection, record) == 0) {
    LINK_LOG(kSessLog, VLOG_ERROR, "SOCKET", "SESS:FAIL:MEM:ALLOCATE\n");
    delete record;
    close(fd);
    --m_nConnections;
    env.SessionEnd();
    return;
  }
  starter.Detach();
}

void CSessMgr::Run() {
  const int port = Env().Agent().GetHostPort();
  OpenListener(port);
  CThread starter;
  while (Running()) {
    char peer[64] = "";
    int peerPort = 0;
    const int fd = m_listener.Accept(peer, &peerPort, sizeof peer);
    if (fd < 0) {
      CloseListener();
      if (!Running()) break;
      sleep(1);
      if (Running()) OpenListener(port);
      continue;
    }
    if (fd == 0) continue;
    if (!Running()) {  // the stop step's wake-up connection, or a late manager
      close(fd);
      break;
    }
    StartConnection(starter, fd, peer);
  }
  CloseAll();
  CloseListener();
  SvcLog("SERV:SOCK:THREAD:CLOSE\n");
}

void CSessMgr::OpenListener(int port) {
  CMutextGuard lock(m_listenerMutex);
  OpenServerSocket(m_listener, port, 1);
  char text[64];
  int bound = 0;
  m_nListenPort = m_listener.GetSockName(text, sizeof text, &bound) == 0 ? bound : 0;
}

void CSessMgr::CloseListener() {
  CMutextGuard lock(m_listenerMutex);
  m_listener.Close();
  m_nListenPort = 0;
}
