// linkenv.h
//
// CLinkEnv is what the manager link needs from the application: the agent's identity and
// manager settings, the detection of the host identity, the interface name for long manager
// addresses, the link's deployment texts, the values a login reply sets and the two the event
// queues read back, the alert manager that takes the manager's definitions, the stop flag, the
// thread registry's busy mark and the live-session count. The application implements it and
// registers its environment (SetLinkHost); tests give the link classes an environment of their
// own, so that sessions, the dispatcher, the TCP server, the monitor-session starter and the
// UDP probe run without the whole program.
//
// Time goes through Now and Sleep, so that loops that wait in one-second steps can be driven by
// a test clock.
#ifndef VELMAR_SRC_LINKENV_H_
#define VELMAR_SRC_LINKENV_H_

#include <cstdint>
#include <ctime>
#include <string>

#include "agentinfo.h"

class CAlertMgr;

class CLinkEnv {
 public:
  virtual ~CLinkEnv() = default;

  virtual AgentInfo& Agent() = 0;
  // Fills the identity texts of Agent() afresh: OS text, host name, address and MAC text.
  virtual void DetectHostIdentity() = 0;
  // IFNAME: the interface appended as scope to a long manager address.
  virtual std::string IfName() = 0;

  // Deployment texts of the link: the hello key text the agent sends as client, the version
  // text of its server hello, and the credential pair a connecting manager must present.
  virtual const std::string& LinkHello() = 0;
  virtual const std::string& LinkVersion() = 0;
  virtual const std::string& ManagerId() = 0;
  virtual const std::string& ManagerPassword() = 0;

  // Values of the last login reply that other threads obey.
  virtual void SetGap(int32_t seconds) = 0;
  virtual void SetAct(int32_t act) = 0;
  virtual void SetLang(int32_t lang) = 0;
  virtual void SetSelf(int32_t self) = 0;
  virtual void SetTopAlert(int32_t top) = 0;
  // The clock gap and the self-diagnosis switch as they stand now.
  virtual int32_t Gap() = 0;
  virtual int32_t SelfDiagOn() = 0;

  // The alert manager that takes the manager's definitions (10003); null while there is none.
  virtual CAlertMgr* GetAlertMgr() = 0;

  // Writes DBID to the settings store and saves the file, as one step under the store's lock;
  // false when the file was not saved. The default uses the process's store (vini.h).
  virtual bool PersistDbId(int64_t id);
  // The stored DBID text, read now; empty when absent. The default uses the process's store.
  virtual std::string ReadDbIdSetting();

  // false once the agent is stopping.
  virtual bool IsRunning() = 0;
  virtual time_t Now() { return time(nullptr); }
  virtual void Sleep(int seconds);

  // Thread registry: the thread with this id is alive.
  virtual void MarkThreadBusy(int32_t id) = 0;
  // The live-session count: raised for every accepted connection and monitor session, lowered
  // when it is over. The application waits for it to reach 0 before freeing what sessions use.
  // SessionBegin is false once the application admits no more sessions: the caller then drops
  // the session. SessionEnd is the last thing a counted session does.
  virtual bool SessionBegin() = 0;
  virtual void SessionEnd() = 0;
};

// Makes env the one the link uses when it is given none; nullptr clears it. The application
// sets its environment before the link runs and clears it after the link has stopped.
void SetLinkHost(CLinkEnv* env);
// The environment set by SetLinkHost; while none is set, one in which nothing runs: IsRunning is
// false, no session is admitted, the login values are dropped and read back as 0, the identity
// is empty and there is no alert manager.
CLinkEnv& LinkHost();

#endif  // VELMAR_SRC_LINKENV_H_
