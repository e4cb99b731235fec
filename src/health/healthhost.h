// healthhost.h
//
// CHealthHost is what the self-abnormal thread needs from the application that runs it: the
// stop flag, the agent's identity for its events, the names and the lowest id of the collect
// items, the language and clock gap of the manager's last login reply, the previous worker's
// restart record and the thread-hang check over the application's thread registry. The agent's
// application object implements it; without a host the thread runs on its own flag, with empty
// names and identity, Korean texts and no gap.
//
// The process has at most one host, reached through HealthHost(), which is null while none is
// set. The host is set before the self-health threads start and cleared after they have ended.
#ifndef VELMAR_SRC_HEALTH_HEALTHHOST_H_
#define VELMAR_SRC_HEALTH_HEALTHHOST_H_

#include <cstdint>
#include <string>

class AgentInfo;

class CHealthHost {
 public:
  CHealthHost() = default;
  virtual ~CHealthHost() = default;
  CHealthHost(const CHealthHost&) = delete;
  CHealthHost& operator=(const CHealthHost&) = delete;

  // False once the process has been asked to stop.
  virtual bool IsRunning() const = 0;
  // The settings record: the database name, the DBID, the addresses and the host name.
  virtual AgentInfo& GetAgentInfo() = 0;
  // The registered name of a collect item; empty when none is registered.
  virtual std::string GetMonitorName(int32_t id) const = 0;
  // The lowest collect item id that can be reported as late.
  virtual int32_t CollectIdBase() const = 0;
  // The login reply's language (0 Korean texts, other English) and clock gap in seconds.
  virtual int32_t Lang() const = 0;
  virtual int32_t Gap() const = 0;
  // The previous worker's restart record from the abnormal-exit file (text: at least 255
  // bytes); true when one was read, and the file is then removed.
  virtual bool ReadAbnormalFile(int* code, char* text, long* time) = 0;
  // The thread-hang check at now (hangcheck.h).
  virtual void CheckThreadHang(int64_t now) = 0;
};

// Makes host the one the self-health threads use; nullptr clears it.
void SetHealthHost(CHealthHost* host);
// The host the self-health threads use; null while none is set.
CHealthHost* HealthHost();

#endif  // VELMAR_SRC_HEALTH_HEALTHHOST_H_
