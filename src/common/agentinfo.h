// agentinfo.h
//
// AgentInfo is the agent's identity and database settings: the collection cycle, the host
// identity it reports at registration (OS text, IPv4 address, host name, MAC address), its own
// port, the two manager addresses and ports, the user id, the DBID the manager assigned, and the
// database connection settings. The application object holds the one instance.
//
// Texts are NUL-terminated fixed fields; a copy into a field keeps at most size - 1 characters.
//
// Threads: the settings loader fills the public fields before any worker thread starts; after
// that they only change in option runs, where no worker thread exists, so they are read without
// a lock. Everything that changes while the threads run is private: the identity texts (a
// registration may detect them again), the manager addresses and ports (the configuration
// request changes them on a session thread), and the database version text (written by the
// collector on every pass) are guarded by one mutex and handed out as copies; the single
// numbers that the login reply and the monitors write are atomic.
#ifndef VELMAR_SRC_AGENTINFO_H_
#define VELMAR_SRC_AGENTINFO_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class AgentInfo {
 public:
  static constexpr size_t kOsTextSize = 128;
  static constexpr size_t kIpSize = 32;
  static constexpr size_t kHostNameSize = 64;
  static constexpr size_t kMacSize = 64;
  static constexpr size_t kTextSize = 64;  // manager addresses, user id, database texts
  static constexpr size_t kDbVersionSize = 128;
  static constexpr int kManagerCount = 2;

  // One manager's address text and port, taken together.
  struct Manager {
    std::string ip;
    int32_t port = 0;
  };

  AgentInfo() = default;
  AgentInfo(const AgentInfo&) = delete;
  AgentInfo& operator=(const AgentInfo&) = delete;

  int32_t GetCycle() const { return m_nCycle; }
  void SetCycle(int32_t seconds) { m_nCycle = seconds; }

  std::string GetOsText() const;
  void SetOsText(const char* text);
  std::string GetIp() const;
  void SetIp(const char* text);
  std::string GetHostName() const;
  void SetHostName(const char* text);
  std::string GetMac() const;
  void SetMac(const char* text);

  const char* GetLocalIp() const { return m_szLocalIp; }
  int32_t GetHostPort() const { return m_nHostPort; }

  // Manager index 0 is the first manager (MANAGERIP1, MANAGERPORT1), 1 the second. Another
  // index reads as an empty address and port 0, and is ignored by the setters.
  std::string GetManagerIp(int index) const;
  int32_t GetManagerPort(int index) const;
  Manager GetManager(int index) const;
  void SetManagerIp(int index, const char* text);
  void SetManagerPort(int index, int32_t port);

  int32_t GetManagerType() const { return m_nManagerType; }
  void SetManagerType(int32_t type) { m_nManagerType = type; }

  const char* GetUserId() const { return m_szUserId; }
  // Below 1 means the manager has assigned none yet.
  int64_t GetDbId() const { return m_nDbId; }
  void SetDbId(int64_t id) { m_nDbId = id; }

  std::string GetDbVersion() const;
  void SetDbVersion(const char* text);

  const char* GetDbTns() const { return m_szDbTns; }
  const char* GetDbUser() const { return m_szDbUser; }
  const char* GetDbPass() const { return m_szDbPass; }
  const char* GetDbHost() const { return m_szDbHost; }
  const char* GetDbNls() const { return m_szDbNls; }
  int32_t GetDbTnsPort() const { return m_nDbTnsPort; }

  int32_t GetDbUptime() const { return m_nDbUptime; }
  void SetDbUptime(int32_t seconds) { m_nDbUptime = seconds; }

  float GetManagerVersion() const { return m_fManagerVersion; }
  void SetManagerVersion(float version) { m_fManagerVersion = version; }

  // Settings fixed before the worker threads start (see the threads note above).
  char m_szLocalIp[kIpSize] = "";  // LOCALIP: reported instead of the detected address
  int32_t m_nHostPort = 0;         // HOSTPORT: the agent's TCP and UDP port
  char m_szUserId[kTextSize] = "";
  char m_szDbTns[kTextSize] = "";
  char m_szDbUser[kTextSize] = "";
  char m_szDbPass[kTextSize] = "";  // plain password: never logged
  char m_szDbHost[kTextSize] = "";
  int32_t m_nDbTnsPort = 20300;
  char m_szDbNls[kTextSize] = "";  // character set of the database connection
  // Enables the level-6 trace lines of the monitors and the alert checks; never changed.
  const int32_t m_bTrace = 1;

 private:
  std::string Copy(const char* field) const;
  void Store(char* field, size_t size, const char* text);

  std::atomic<int32_t> m_nCycle{30};
  std::atomic<int32_t> m_nManagerType{0};
  std::atomic<int64_t> m_nDbId{0};
  std::atomic<int32_t> m_nDbUptime{0};
  std::atomic<float> m_fManagerVersion{0.0f};

  mutable std::mutex m_mutex;  // guards the fields below
  char m_szOsText[kOsTextSize] = "";
  char m_szIp[kIpSize] = "";
  char m_szHostName[kHostNameSize] = "";
  char m_szMac[kMacSize] = "";
  char m_szManagerIp[kManagerCount][kTextSize] = {};
  int32_t m_nManagerPort[kManagerCount] = {};
  char m_szDbVersion[kDbVersionSize] = "";
};

// The DBID setting as an unsigned number (decimal; hexadecimal after 0x; octal after a leading
// 0), taken as the 64-bit id; 0 when the text is not a number.
int64_t ParseDbId(const char* text);

#endif  // VELMAR_SRC_AGENTINFO_H_
