// session.h
//
// CSession is one conversation with a manager on the encrypted link. It comes about in one of
// two ways:
//
//  - The agent logs in (LoginToManager): it connects to the first manager, or to the second
//    when the first cannot be reached, runs the client handshake, sends its registration
//    (sRegistInfo) and reads the login reply (sLoginReply), which carries the manager's clock,
//    the collection cycle, the DBID and the switches the rest of the agent obeys.
//  - A manager connected to the agent (AuthenticateManager): server handshake, then the
//    manager's credential message, checked against the configured pair, and a check that the
//    peer is a configured manager.
//
// Either way the request dispatcher (sockth.h) then serves the manager's requests. Monitor
// sessions log in as type 1, event sessions as 2, the log upload as 50.
//
// Credentials are compared as fixed 32-byte zero-filled buffers in constant time; a wire string
// of 32 bytes or more, or one holding a zero byte, is refused rather than cut, and an empty
// configured credential never matches. Manager addresses are compared in canonical numeric form.
//
// A session object is created, closed (CloseLink) and deleted by the thread that uses it.
#ifndef VELMAR_SRC_SESSION_H_
#define VELMAR_SRC_SESSION_H_

#include <cstdint>
#include <string>

#include "buildtag.h"
#include "linkenv.h"
#include "tcpssl.h"

// Session types of the registration.
inline constexpr int32_t kSessMonitor = 1;
inline constexpr int32_t kSessEvent = 2;
inline constexpr int32_t kSessLogUpload = 50;

// What the agent says about itself in every registration.
inline constexpr double kAgentVersion = 7.1;  // sent as "%.4f"
inline constexpr int32_t kAgentBuild = 1026;
inline constexpr int32_t kDbTypeAltibase = 7;

// File of the session lines.
inline constexpr char kSessLog[] = "agent_sess.log";

// The registration, body of message 10001 from the agent. Texts are terminated; on the wire
// each is a string of at most its size - 1 bytes. Fields in wire order.
struct sRegistInfo {
  int32_t sessType;    // 1 monitor, 2 event, 50 log upload
  int64_t dbId;        // the DBID the manager assigned (or the stored one)
  char userId[32];     // USERID
  char host[64];       // host name
  char ip[64];         // LOCALIP when set, else the detected address
  char mac[64];        // MAC text
  char osName[64];     // OS text, first 63 characters
  int32_t dbType;      // always 7
  char dbInst[64];     // DBTNS
  char dbName[128];    // database product version text
  uint32_t upTime;     // database up time, seconds
  uint32_t alert;      // 0
  uint32_t conf;       // 1: this session asks for the first configuration
  char version[64];    // agent version text "7.1000"
  int32_t build;       // 1026
  char file[64];       // build tag
  int32_t port;        // HOSTPORT
  char mgrIp1[64];     // MANAGERIP1
  int32_t mgrPort1;    // MANAGERPORT1
  char mgrIp2[64];     // MANAGERIP2
  int32_t mgrPort2;    // MANAGERPORT2
  int32_t dbTnsPort;   // DBTNSPORT
  char reserved[512];  // empty
  int32_t one;         // 1
  uint32_t sendTime;   // seconds since the epoch, set when sent
};

// The manager's answer to a registration accepted with code 1.
struct sLoginReply {
  int64_t myid;      // the DBID assigned to this agent
  int32_t cycle;     // collection cycle, seconds; 0 or less leaves the cycle as it is
  float mgrversion;  // manager version
  int32_t dbtime;    // the manager's clock, seconds since the epoch
  int32_t act;       // collection switch
  int32_t lang;      // language of the self-abnormal texts
  int32_t self;      // self-diagnosis switch
  int32_t topalert;  // most-severe-only switch
};

// The two strings of a manager's credential message, each in a fixed 32-byte zero-filled
// buffer. valid is false when a string did not fit (32 bytes or more, or a zero byte in it).
struct sManagerCredentials {
  static constexpr int kSize = 32;
  char id[kSize];
  char password[kSize];
  bool valid;
};

class SessionFdSet;  // sockth.h

class CSession : public CTcpSSL {
 public:
  explicit CSession(CLinkEnv& env);
  ~CSession() override;

  CLinkEnv& Env() const { return m_env; }

  // The stop step's descriptor set for a session the agent opens: from the moment its socket
  // is connected until CloseLink, handshake and login included, the socket is in the set, so
  // that a stop shuts it down instead of waiting for a silent manager's time-out. Set before
  // LoginToManager; without a set nothing is registered.
  void SetStopSet(SessionFdSet* set) { m_pStopSet = set; }
  // Puts the connected socket into the stop set. false when the agent is stopping: a stop step
  // that ran before the socket was in the set has not shut it down, so the caller gives it up.
  bool EnterStopSet();
  // Takes the socket out of the stop set before it is closed, so that a reused descriptor
  // number is never shut down.
  void CloseLink() override;

  char m_szPeerIp[64] = {};    // peer of an accepted connection
  float m_fMgrVersion = 0.0f;  // manager version as this session knows it
  int32_t m_nInstNo = 0;       // instance number given to the login
  sRegistInfo m_regist = {};   // the registration sent at login

 private:
  void LeaveStopSet();

  CLinkEnv& m_env;
  SessionFdSet* m_pStopSet = nullptr;
  int m_nStopFd = -1;  // the descriptor now in the stop set, or -1
};

// ---- the agent logs in ----

// Connects to the first manager, else the second, sends the registration and reads the reply.
// true when a manager accepted with code 1 (its values are then applied); the caller runs the
// dispatcher only then, and closes the session either way.
bool LoginToManager(CSession& session, int32_t type, uint32_t conf, int32_t inst);
// At most three tries, a second apart, each a connection (30-second time-out) and the client
// handshake; stops trying once the agent is stopping. The connected socket enters the
// session's stop set before the handshake. index is 1 or 2 (for the log).
bool ConnectManager(CSession& session, int index, const char* address, int port);
// The address text to connect to: the configured text, or "<text>%<ifName>" when it has 17
// characters or more (a long IPv6 address gets its scope).
std::string ManagerAddressText(const std::string& ip, const std::string& ifName);
void FillRegistration(CSession& session, int32_t type, uint32_t conf, sRegistInfo& reg,
                      int32_t inst);
void WriteRegistration(const sRegistInfo& reg, InetSocket& sock);
void ReadLoginReply(sLoginReply& reply, InetSocket& sock);
// Steps of an accepted login after the answer was sent: switches, DBID, cycle (a cycle of 0 or
// less is ignored), manager version; a DBID that differs from oldDbId is written and saved.
void ApplyLoginReply(CSession& session, const sLoginReply& reply, int64_t oldDbId);
// Detects the host identity (OS text, host name, address, MAC) of env's agent again, logging
// the result.
void RefreshHostIdentity(CLinkEnv& env);

// ---- a manager connected to the agent ----

// Server handshake, credentials, address check and the reply (1, 2 or 30). true when accepted;
// false without a reply when the handshake failed.
bool AuthenticateManager(CSession& session, const char* peer);
// Reads the two strings of the credential message.
void ReadManagerCredentials(sManagerCredentials& creds, InetSocket& sock);
// Constant-time comparison with the configured pair; an empty configured text never matches.
bool CredentialsMatch(const sManagerCredentials& creds, const std::string& id,
                      const std::string& password);
// The canonical numeric text of an address (inet_pton/inet_ntop; an IPv4-mapped IPv6 address
// as plain IPv4); a text that is not a numeric address stays as it is.
std::string CanonicalAddress(const std::string& text);
// true when peer names the same address as the non-empty configured text.
bool SameManagerAddress(const std::string& peer, const std::string& configured);
// The reply of the address and credential checks: 1 accepted, 2 wrong credentials, 30 refused
// address (whatever the credentials).
int32_t AuthStatus(bool credentialsOk, bool addressOk);

#endif  // VELMAR_SRC_SESSION_H_
