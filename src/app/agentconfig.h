// agentconfig.h
//
// The worker's own settings. At the start of its run the worker reads the resource limits
// (LoadAgentLimits, which ends by detecting the host identity) and then every other key
// (LoadConfig) from the settings store. A missing key is written back with its default, some
// with a comment; DBTNS, DBUSER, DBPASS, DBHOST, MANAGERTYPE and DBID are only read. LoadConfig
// ends by removing every key that nothing has read (the service frame keeps its own keys
// marked) and saving the file.
//
// The values land in AgentInfo and in AgentSettings, the application's own settings. Both are
// filled before any worker thread starts and are only read afterwards.
//
// The stored database password (DBPASS) is kept scrambled under the password key of the key
// file; DBPASS_TYPE 1 marks a plain value, which LoadConfig scrambles, writes back and marks 0.
// The plain password is never logged.
#ifndef VELMAR_SRC_AGENTCONFIG_H_
#define VELMAR_SRC_AGENTCONFIG_H_

#include <net/if.h>

#include <cstddef>
#include <cstdint>

class AgentInfo;
class CVini;

// Settings of the application object besides AgentInfo, with their values before loading.
struct AgentSettings {
  // Resource limits (LoadAgentLimits).
  float m_fCpuLimit = 50.0f;        // AGENT_CPU_LIMIT, percent, at least 5
  int32_t m_nCpuTimeLimit = 10;     // AGENT_CPUTIME_LIMIT, seconds, at least 10
  int32_t m_nMemLimit = 0;          // AGENT_MEM_LIMIT, megabytes; 0 or less: no limit
  int32_t m_nThreadHangTime = 600;  // THREAD_HANGTIME, seconds

  // LoadConfig.
  int32_t m_nCollectType = 0;        // COLLECT_TYPE: 0 database (ODBC), 1 command mode (isql)
  int32_t m_nMaxLock = 0;            // MAXLOCK: lock rows sent by the lock monitor
  int32_t m_nMaxSess = 0;            // MAXSESS: session rows kept by the session monitor
  char m_szIfName[IFNAMSIZ] = "";    // IFNAME: scope appended to long manager addresses
  int32_t m_nWriteCmdSql = 1;        // WRITE_COMMAND_SQLFILE
  int32_t m_nUseCheckDbVersion = 0;  // USE_CHECKDBVERSION
  int32_t m_nCycleWatch = 60;        // CYCLE_WATCH, seconds
  int32_t m_nCycleDbCheck = 60;      // CYCLE_DBCHECK, seconds
};

// The two key strings of the stored password cipher, as the key file holds them (DBPASS_KEY,
// DBPASS_DEFAULT_KEY). Borrowed, so that no copy of a secret outlives the key file's own.
struct DbPassKeys {
  const char* key = nullptr;
  const char* defaultKey = nullptr;
};

// Reads AGENT_CPU_LIMIT, AGENT_MEM_LIMIT, AGENT_CPUTIME_LIMIT and THREAD_HANGTIME with their
// clamps, then LoadHostIdentity. Does not save.
void LoadAgentLimits(CVini& store, AgentSettings& settings, AgentInfo& info);

// Fills the identity texts of info: OS text, host name, IPv4 address ("127.0.0.1" when no
// interface was found) and MAC text (empty when none was found).
void LoadHostIdentity(AgentInfo& info);

// Reads every other key of the worker, applies the log level and rotation size, removes the
// keys nothing has read and saves the store. Result: that of the save.
bool LoadConfig(CVini& store, AgentInfo& info, AgentSettings& settings, const DbPassKeys& keys);

// Cuts the white space (isspace) at the end of the text in a fixed field of size bytes, in
// place. -1 for a null field or a size of 0 or less, else 0.
int TrimFieldEnd(char* field, int size);

#endif  // VELMAR_SRC_AGENTCONFIG_H_
