/*
 * Runs both directions of the manager link on a CSession. Outbound, LoginToManager connects to the
 * configured managers in turn, fills and sends the registration, and on a good reply acknowledges
 * it and hands it to ApplyLoginReply, which stores the DBID, cycle and manager version. Inbound,
 * AuthenticateManager completes the server handshake, reads the manager's id and password, checks
 * them and the peer address, and then answers with one status header. From connection to close the
 * session keeps its socket in an optional stop set, so a stop step can shut it down. Time and
 * sleep go through the session's CLinkEnv.
 */
#include "session.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debugtrace.h"
#include "linklog.h"
#include "msgcode.h"
#include "sockth.h"
#include "velstrncpy.h"
#include "vlog.h"

// Only a reference is kept: env must outlive the session.
CSession::CSession(CLinkEnv& env) : m_env(env) {}

// Leaving the set here keeps a freed session's descriptor out of it.
CSession::~CSession() { LeaveStopSet(); }

bool CSession::EnterStopSet() {
  // A session entered twice is first taken out, so the set never holds an old descriptor number
  // next to the new one.
  LeaveStopSet();
  if (m_pStopSet != nullptr && IsOpen()) {
    m_nStopFd = GetSocket();
    m_pStopSet->Push(m_nStopFd);
  }
  // Read after the push: a stop step that missed the socket set the flag before it ran.
  return m_env.IsRunning();
}

void CSession::LeaveStopSet() {
  // -1 marks that nothing is in the set, so a second call does nothing.
  if (m_pStopSet != nullptr && m_nStopFd >= 0) m_pStopSet->Remove(m_nStopFd);
  m_nStopFd = -1;
}

void CSession::CloseLink() {
  // Leaves before closing, so the set never holds the number of a closed descriptor, which the
  // system may hand to another socket.
  LeaveStopSet();
  CTcpSSL::CloseLink();
}

// ---- the agent logs in ----

std::string ManagerAddressText(const std::string& ip, const std::string& ifName) {
  // Addresses under 17 characters, as any dotted IPv4 text, go unchanged; longer ones get a scope,
  // e.g. "fe80::20c:29ff:fe12:3456" with "eth0" becomes "fe80::20c:29ff:fe12:3456%eth0". An empty
  // ifName still adds the '%'.
  if (ip.size() < 17) return ip;
  return ip + "%" + ifName;
}

bool ConnectManager(CSession& session, int index, const char* address, int port) {
  CLinkEnv& env = session.Env();
  // Three attempts at most, one second apart, each cut short once the agent is stopping; a failed
  // open or handshake moves on to the next attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) env.Sleep(1);
    if (!env.IsRunning()) break;
    LogToFile(kSessLog, "SESS:LOGIN:CONNECT:START:TRY%d\n", attempt);
    const int fd = session.Open(address, port, CTcpSock6::kDefaultTimeout,
                                CTcpSock6::kDefaultBufferSize, CTcpSock6::kDefaultBufferSize);
    LogToFile(kSessLog, "SESS:LOGIN:CONNECT:SOCKET:%d\n", fd);
    if (fd <= 0) continue;
    // When the agent is stopping, the fresh connection is closed and no more attempts follow.
    if (!session.EnterStopSet()) {
      session.CloseLink();
      break;
    }
    if (HandshakeClient(session, env.LinkHello().c_str()) == 1) {
      LogToFile(kSessLog, "SESS:CONN:%s:MGR:%s:PORT:%d\n", index == 1 ? "FIRST" : "SECOND", address,
                port);
      return true;
    }
    LogToFile(kSessLog, "SESS:FAIL:LOGIN:SSLREQ:%s:%d\n", address, port);
  }
  LogToFile(kSessLog, "CANT:CONN:MGR:%d:%s\n", index, address);
  return false;
}

namespace {

bool ConnectAnyManager(CSession& session) {
  CLinkEnv& env = session.Env();
  const std::string ifName = env.IfName();
  // Managers are tried in order, and the first that connects and completes the handshake is kept;
  // the index passed is 1-based.
  for (int i = 0; i < AgentInfo::kManagerCount; ++i) {
    const AgentInfo::Manager m = env.Agent().GetManager(i);
    const std::string address = ManagerAddressText(m.ip, ifName);
    if (ConnectManager(session, i + 1, address.c_str(), m.port)) return true;
  }
  return false;
}

void LogRegistration(const sRegistInfo& r) {
  LogToFile(kSessLog, "CONN OK. BUILD:%d:PORT:%d:VER:%s:DBID:%" PRId64 ":DBINST:%s:DBNAME:%s\n",
            r.build, r.port, r.version, r.dbId, r.dbInst, r.dbName);
  LogToFile(kSessLog, "DBTYPE(%d):UPTIME:%d:HOST:%s:ALERT:%d:CONF:%d:FILE:%s\n", r.dbType,
            static_cast<int>(r.upTime), r.host, static_cast<int>(r.alert), static_cast<int>(r.conf),
            r.file);
  LogToFile(kSessLog, "IP:%s:MAC:%s:SESSTYPE:%d:OSNAME:%s:USERID:%s,MGRIP(%s/%s),MGRPORT(%d/%d)\n",
            r.ip, r.mac, r.sessType, r.osName, r.userId, r.mgrIp1, r.mgrIp2, r.mgrPort1,
            r.mgrPort2);
}

// Sends the registration; the reply code, 2 when no reply header came.
int SendRegistration(CSession& session) {
  // Stamped again right before sending, after FillRegistration's own stamp.
  session.m_regist.sendTime = static_cast<uint32_t>(session.Env().Now());
  session.SendHeader(DBMSMSG_LOGIN, 0);
  WriteRegistration(session.m_regist, session);
  session.SendFlush();
  int code = 0;
  if (session.RecvHeader(&code) < 1) return kReplyError;
  return code;
}

void AcceptLogin(CSession& session, int64_t oldDbId) {
  CLinkEnv& env = session.Env();
  sLoginReply reply{};
  ReadLoginReply(reply, session);
  const time_t now = env.Now();
  // The gap is the manager's clock minus the local one, computed in 64 bits: dbtime 1000 against a
  // local 990 gives 10.
  const int32_t gap = static_cast<int32_t>(static_cast<int64_t>(reply.dbtime) - now);
  env.SetGap(gap);
  env.SetTopAlert(reply.topalert);
  env.SetLang(reply.lang);
  session.SendHeader(kReplyOk, 0);
  session.SendFlush();
  LogToFile(kSessLog,
            "mgrversion[%.4f] cycle[%u] myid[%" PRId64
            "] dbtime[%u] loctime[%u] Gap[%d] act[%d] topalert[%d] self[%d]\n",
            static_cast<double>(reply.mgrversion), static_cast<unsigned>(reply.cycle), reply.myid,
            static_cast<unsigned>(reply.dbtime), static_cast<unsigned>(now), gap, reply.act,
            reply.topalert, reply.self);
  ApplyLoginReply(session, reply, oldDbId);
}

}  // namespace

bool LoginToManager(CSession& session, int32_t type, uint32_t conf, int32_t inst) {
  CLinkEnv& env = session.Env();
  // Captured before connecting, so ApplyLoginReply can tell whether the manager changed the DBID.
  const int64_t oldDbId = env.Agent().GetDbId();
  session.m_nInstNo = inst;
  if (!ConnectAnyManager(session)) return false;

  FillRegistration(session, type, conf, session.m_regist, inst);
  LogRegistration(session.m_regist);
  const int code = SendRegistration(session);
  if (code == kReplyOk) {
    AcceptLogin(session, oldDbId);
    return true;
  }
  // The failure line names the first manager's address whichever manager answered; a code
  // ResultText does not know is logged as UNSUPPORT.
  const std::string first = env.Agent().GetManagerIp(0);
  if (const char* text = ResultText(code)) {
    LogToFile(kSessLog, "FAIL:CONN:MGR:%s Error MSG:%s (%d) \n", first.c_str(), text, code);
  } else {
    LogToFile(kSessLog, "FAIL:CONN:MGR:%s Error MSG:UNSUPPORT (%d) \n", first.c_str(), code);
  }
  return false;
}

void ApplyLoginReply(CSession& session, const sLoginReply& reply, int64_t oldDbId) {
  CLinkEnv& env = session.Env();
  AgentInfo& agent = env.Agent();
  env.SetSelf(reply.self);
  env.SetAct(reply.act);
  // The new DBID is taken in memory every time; it is written to the store only when it differs
  // from oldDbId.
  agent.SetDbId(reply.myid);

  const int32_t oldCycle = agent.GetCycle();
  // A cycle of 0 or below keeps the current one.
  if (reply.cycle > 0 && reply.cycle != oldCycle) {
    LogToFile(kSessLog, "CHG:CYCLE:%d->%d\n", oldCycle, reply.cycle);
    agent.SetCycle(reply.cycle);
  }
  const float oldVersion = agent.GetManagerVersion();
  if (reply.mgrversion != oldVersion) {
    agent.SetManagerVersion(reply.mgrversion);
    LogToFile(kSessLog, "CHG:MGRVER:%.4f->%.4f,(%.4f)\n", static_cast<double>(oldVersion),
              static_cast<double>(reply.mgrversion), static_cast<double>(session.m_fMgrVersion));
  }
  // Set after the log, so the log shows this session's earlier version.
  session.m_fMgrVersion = reply.mgrversion;

  if (reply.myid != oldDbId) {
    const bool saved = env.PersistDbId(reply.myid);
    LogToFile(kSessLog, "inst:%d CHG:DBID:%" PRId64 "->%" PRId64 "\n", session.m_nInstNo, oldDbId,
              reply.myid);
    // The agent goes on with the new DBID; the next start would register with the old one.
    if (!saved) {
      LINK_LOG(kSessLog, VLOG_ERROR, "SOCKET", "SESS:FAIL:SAVE:DBID:%" PRId64 "\n", reply.myid);
    }
  }
}

void RefreshHostIdentity(CLinkEnv& env) {
  env.DetectHostIdentity();
  AgentInfo& agent = env.Agent();
  const std::string ip = agent.GetIp();
  if (ip == "127.0.0.1") LogToFile(kSessLog, "GETHOSTIP:FAIL\n");  // no interface address
  LogToFile(kSessLog, "AGTIP:%s:HOSTNAME:%s:MAC:%s\n", ip.c_str(), agent.GetHostName().c_str(),
            agent.GetMac().c_str());
}

namespace {

int64_t RegistrationDbId(CLinkEnv& env) {
  const int64_t id = env.Agent().GetDbId();
  // A DBID of 0 or above is used as it is; a negative one falls back to the stored setting, which
  // is logged.
  if (id >= 0) return id;
  const std::string text = env.ReadDbIdSetting();
  const int64_t stored = ParseDbId(text.c_str());
  LogToFile(kSessLog, "MAKESESS:INVALID:DBID:READINI:%" PRId64 ":TEMP:%s\n", stored, text.c_str());
  return stored;
}

template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  // N comes from the field's own type, so the copy bound can never differ from the field size.
  velstrncpy(field, text.c_str(), N);
}

}  // namespace

void FillRegistration(CSession& session, int32_t type, uint32_t conf, sRegistInfo& reg,
                      int32_t inst) {
  CLinkEnv& env = session.Env();
  AgentInfo& agent = env.Agent();
  session.m_nInstNo = inst;
  // An empty IP or MAC triggers a fresh detection before the fields are copied.
  if (agent.GetIp().empty() || agent.GetMac().empty()) {
    LogToFile(kSessLog, "MAKESESS IP:%s or Mac:%s is NULL\n", agent.GetIp().c_str(),
              agent.GetMac().c_str());
    RefreshHostIdentity(env);
  }

  // Reset first, so every field not set below, reserved among them, goes out as zeros.
  reg = sRegistInfo{};
  reg.sessType = type;
  reg.dbId = RegistrationDbId(env);
  CopyField(reg.userId, agent.GetUserId());
  CopyField(reg.host, agent.GetHostName());
  const char* localIp = agent.GetLocalIp();
  // A non-empty local address wins over the detected one.
  CopyField(reg.ip, localIp[0] != '\0' ? std::string(localIp) : agent.GetIp());
  CopyField(reg.mac, agent.GetMac());
  CopyField(reg.osName, agent.GetOsText());
  reg.dbType = kDbTypeAltibase;
  CopyField(reg.dbInst, agent.GetDbTns());
  CopyField(reg.dbName, agent.GetDbVersion());
  reg.upTime = static_cast<uint32_t>(agent.GetDbUptime());
  reg.alert = 0;
  reg.conf = conf;
  snprintf(reg.version, sizeof reg.version, "%.4f", kAgentVersion);
  reg.build = kAgentBuild;
  CopyField(reg.file, kAgentBuildTag);
  reg.port = agent.GetHostPort();
  const AgentInfo::Manager m1 = agent.GetManager(0);
  const AgentInfo::Manager m2 = agent.GetManager(1);
  CopyField(reg.mgrIp1, m1.ip);
  reg.mgrPort1 = m1.port;
  CopyField(reg.mgrIp2, m2.ip);
  reg.mgrPort2 = m2.port;
  reg.dbTnsPort = agent.GetDbTnsPort();
  reg.one = 1;
  reg.sendTime = static_cast<uint32_t>(env.Now());
}

void WriteRegistration(const sRegistInfo& r, InetSocket& s) {
  // The order and sizes of these calls are the wire layout the manager reads; a field moved or
  // resized shifts everything after it.
  s.PutInt(r.sessType);
  s.PutInt64(r.dbId);
  s.PutString(r.userId, sizeof r.userId);
  s.PutString(r.host, sizeof r.host);
  s.PutString(r.ip, sizeof r.ip);
  s.PutString(r.mac, sizeof r.mac);
  s.PutString(r.osName, sizeof r.osName);
  s.PutInt(r.dbType);
  s.PutString(r.dbInst, sizeof r.dbInst);
  s.PutString(r.dbName, sizeof r.dbName);
  s.PutInt(r.upTime);
  s.PutInt(r.alert);
  s.PutInt(r.conf);
  s.PutString(r.version, sizeof r.version);
  s.PutInt(r.build);
  s.PutString(r.file, sizeof r.file);
  s.PutInt(r.port);
  s.PutString(r.mgrIp1, sizeof r.mgrIp1);
  s.PutInt(r.mgrPort1);
  s.PutString(r.mgrIp2, sizeof r.mgrIp2);
  s.PutInt(r.mgrPort2);
  s.PutInt(r.dbTnsPort);
  s.PutString(r.reserved, sizeof r.reserved);
  s.PutInt(r.one);
  s.PutInt(r.sendTime);
}

void ReadLoginReply(sLoginReply& reply, InetSocket& s) {
  s.GetInt64(reply.myid);
  s.GetInt(reply.cycle);
  s.GetFloat(reply.mgrversion);
  s.GetInt(reply.dbtime);
  s.GetInt(reply.act);
  s.GetInt(reply.lang);
  s.GetInt(reply.self);
  s.GetInt(reply.topalert);
}

// ---- a manager connected to the agent ----

namespace {

// One credential string into a zero-filled fixed buffer; false when it does not fit whole.
bool GetCredential(InetSocket& s, char (&out)[sManagerCredentials::kSize]) {
  int32_t len = -1;
  // Lengths below 0, or at kSize and above, are refused, so the zero-filled buffer always keeps a
  // terminating zero; a length of 0 reads as an empty credential.
  if (s.GetInt(len) != 4 || len < 0 || len >= sManagerCredentials::kSize) return false;
  if (len > 0 && s.GetBytes(out, len) != len) return false;
  // An embedded zero is refused, so the bytes sent and the text that is compared stay the same.
  return memchr(out, '\0', static_cast<size_t>(len)) == nullptr;
}

// A configured text in a fixed zero-filled buffer; false when it is empty or too long.
bool FixedCredential(const std::string& text, char (&out)[sManagerCredentials::kSize]) {
  if (text.empty() || text.size() >= sizeof out) return false;
  memcpy(out, text.data(), text.size());
  return true;
}

}  // namespace

void ReadManagerCredentials(sManagerCredentials& creds, InetSocket& sock) {
  // Zero-filling first makes the bytes after each credential 0, which the whole-buffer compare in
  // CredentialsMatch relies on.
  OPENSSL_cleanse(&creds, sizeof creds);
  const bool idOk = GetCredential(sock, creds.id);
  // The password is read only after a good id; a bad id leaves valid false.
  creds.valid = idOk && GetCredential(sock, creds.password);
}

bool CredentialsMatch(const sManagerCredentials& creds, const std::string& id,
                      const std::string& password) {
  sManagerCredentials want{};
  const bool configured = FixedCredential(id, want.id) && FixedCredential(password, want.password);
  // Both buffers are compared in full with CRYPTO_memcmp and the results combined with |, so the
  // time taken does not depend on where or whether they differ; an empty or oversized configured
  // text makes configured false and matches nothing.
  const int idDiff = CRYPTO_memcmp(creds.id, want.id, sizeof want.id);
  const int pwDiff = CRYPTO_memcmp(creds.password, want.password, sizeof want.password);
  OPENSSL_cleanse(&want, sizeof want);
  return configured && creds.valid && (idDiff | pwDiff) == 0;
}

std::string CanonicalAddress(const std::string& text) {
  unsigned char addr[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN] = "";
  if (inet_pton(AF_INET, text.c_str(), addr) == 1) {
    InetNtopText(AF_INET, addr, out, sizeof out);
    return out;
  }
  if (inet_pton(AF_INET6, text.c_str(), addr) != 1) return text;
  const in6_addr* a6 = reinterpret_cast<const in6_addr*>(addr);
  if (IN6_IS_ADDR_V4MAPPED(a6)) {
    InetNtopText(AF_INET, addr + 12, out, sizeof out);
  } else {
    InetNtopText(AF_INET6, addr, out, sizeof out);
  }
  return out;
}

bool SameManagerAddress(const std::string& peer, const std::string& configured) {
  // An unset manager address matches no peer.
  return !configured.empty() && CanonicalAddress(peer) == CanonicalAddress(configured);
}

int32_t AuthStatus(bool credentialsOk, bool addressOk) {
  // The address is judged first: a wrong address gives kReplyRefusedAddress whatever the
  // credentials.
  if (!addressOk) return kReplyRefusedAddress;
  return credentialsOk ? kReplyOk : kReplyError;
}

namespace {

bool CheckManagerAddress(CSession& session) {
  AgentInfo& agent = session.Env().Agent();
  const std::string peer = session.m_szPeerIp;
  if (SameManagerAddress(peer, agent.GetManagerIp(0))) return true;
  LogToFile(kSessLog, "SESS:FAIL:DIFF:MGRIP1:%s\n", peer.c_str());
  const std::string second = agent.GetManagerIp(1);
  if (SameManagerAddress(peer, second)) return true;
  if (!second.empty()) LogToFile(kSessLog, "SESS:FAIL:DIFF:MGRIP2:%s\n", peer.c_str());
  return false;
}

}  // namespace

bool AuthenticateManager(CSession& session, const char* peer) {
  CLinkEnv& env = session.Env();
  velstrncpy(session.m_szPeerIp, peer != nullptr ? peer : "", sizeof session.m_szPeerIp);
  LogToFile(kSessLog, "Auth Start RecvIP:%s\n", session.m_szPeerIp);
  // A failed handshake returns with no status header sent.
  if (HandshakeServer(session, env.LinkVersion().c_str()) != 1) {
    LogToFile(kSessLog, "SESS:FAIL:SSLRES:%s\n", session.m_szPeerIp);
    return false;
  }

  int code = 0;
  // The return value is not checked: with no header, code stays 0 and takes the last branch.
  session.RecvHeader(&code);
  bool credentialsOk = false;
  bool addressOk = false;
  if (code == DBMSMSG_LOGIN) {
    sManagerCredentials creds;
    ReadManagerCredentials(creds, session);
    credentialsOk = CredentialsMatch(creds, env.ManagerId(), env.ManagerPassword());
    OPENSSL_cleanse(&creds, sizeof creds);
    addressOk = CheckManagerAddress(session);
  } else if (code == kMsgOldLogin) {
    session.SendHeader(kReplyUnsupported, 0);
    session.SendFlush();
  } else {
    LogToFile(kSessLog, "SESS:ERROR:DIFF:MSG:%d\n", code);
  }
  const int32_t status = AuthStatus(credentialsOk, addressOk);

  const float version = env.Agent().GetManagerVersion();
  session.m_fMgrVersion = version;
  DebugTrace("===== AUTH() : MGRVER (%.4f,%.4f msg:%d nChkMgr:%d) ========= \n",
             static_cast<double>(version), static_cast<double>(version), status, addressOk ? 1 : 0);
  LogToFile(kSessLog, "SESS:OK:MGRVER:(%f,%f) msg:%d nChkMgr:%d\n", static_cast<double>(version),
            static_cast<double>(version), status, addressOk ? 1 : 0);
  session.SendHeader(status, 0);
  session.SendFlush();
  return status == kReplyOk;
}
