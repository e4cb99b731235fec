// agentconfig.cpp
#include "agentconfig.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agentinfo.h"
#include "hostident.h"
#include "osdesc.h"
#include "sshdes.h"
#include "velstrncpy.h"
#include "vini.h"
#include "vlog.h"

namespace {

constexpr char kNoComment[] = "";
constexpr int kDefaultLogLevel = VLOG_INFO;
constexpr int kLogSizeUnit = 1000000;
constexpr int kLogSizeMin = 5;
constexpr int kLogSizeMax = 50;

// Reads a text key into a fixed field (cut to size - 1 characters); true when it was present.
bool ReadText(CVini& store, const char* key, char* field, size_t size, const char* def) {
  std::string value;
  const bool found = store.GetString(key, value, def);
  velstrncpy(field, value.c_str(), size);
  return found;
}

// As ReadText; an absent key is written back with the value now held.
void ReadTextOrWrite(CVini& store, const char* key, char* field, size_t size, const char* def,
                     const char* comment = kNoComment) {
  if (!ReadText(store, key, field, size, def)) store.Set(key, field, comment);
}

// Reads an integer key; an absent key is written back with the value now held.
bool ReadIntOrWrite(CVini& store, const char* key, int32_t& value, int def,
                    const char* comment = kNoComment) {
  int read = def;
  const bool found = store.GetInt(key, read, def);
  value = read;
  if (!found) store.SetInt(key, value, comment);
  return found;
}

// A limit text read as the decimal integer at its start.
int ReadLimit(CVini& store, const char* key, const char* def) {
  char text[256] = "";
  ReadTextOrWrite(store, key, text, sizeof(text), def);
  return atoi(text);
}

// The connection holds at most limit characters of the password: a longer one is cut and every
// login then fails, so the cut is said (its length only, never the password).
void WarnIfPasswordCut(size_t length, size_t limit) {
  if (length <= limit) return;
  if (VLogger* logger = GetLogger()) {
    logger->LogLevel("agent_config.log", VLOG_WARN, "DBPASS",
                     "DBPASS: the password has %zu characters; only the first %zu are used, "
                     "so database logins will fail\n",
                     length, limit);
  }
}

// DBPASS_TYPE 1 marks a plain password: store its scrambled form and mark it 0. The stored
// form is then turned back into the password the connection uses.
void ApplyDbPassword(CVini& store, int passType, char* value, const DbPassKeys& keys,
                     AgentInfo& info) {
  const char* key = keys.key;
  const char* defaultKey = keys.defaultKey;
  bool stored = true;
  if (passType == 1) {
    stored = ScrambleDbPassword(value, key, defaultKey);
    if (stored) {
      store.Set("DBPASS", value, kNoComment);
      store.SetInt("DBPASS_TYPE", 0, kNoComment);
    }
  }
  // A plain password that could not be scrambled stays plain in the file and is used as it is.
  if (stored) UnscrambleDbPassword(value, key, defaultKey);
  WarnIfPasswordCut(strnlen(value, kDbPassValueSize), sizeof(info.m_szDbPass) - 1);
  velstrncpy(info.m_szDbPass, value, sizeof(info.m_szDbPass));
}

// HOSTPORT; an old file that has only AGENTPORT keeps its port under the new key.
void ReadHostPort(CVini& store, AgentInfo& info) {
  int port = 5061;
  if (store.GetInt("HOSTPORT", port, 5061)) {
    info.m_nHostPort = port;
    return;
  }
  info.m_nHostPort = port;
  int oldPort = 5061;
  store.GetInt("AGENTPORT", oldPort, 5061);
  if (oldPort > 0) info.m_nHostPort = oldPort;
  store.SetInt("HOSTPORT", info.m_nHostPort, kNoComment);
}

void ReadLogLevel(CVini& store) {
  constexpr char kComment[] =
      "LOG_LEVEL:FATAL(1),ERROR(2),WARN(3),INFO(4),DEBUG(5),TRACE(6) DEFAULT:INFO";
  int level = kDefaultLogLevel;
  if (!store.GetInt("LOG_LEVEL", level, kDefaultLogLevel)) {
    // Left as the service frame set it.
    store.SetInt("LOG_LEVEL", kDefaultLogLevel, kComment);
    return;
  }
  if (level < VLOG_FATAL || level > VLOG_TRACE) level = kDefaultLogLevel;
  if (VLogger* logger = GetLogger()) logger->SetLevel(level);
}

// LOG_SIZE in units of 1000000 bytes, 5 to 50. The service frame reads the same key earlier in
// bytes, so a value above 1000000 is taken as bytes.
void ReadLogSize(CVini& store) {
  constexpr char kComment[] = "Log file size: 5(Default) 5-50(MB)";
  int32_t size = kLogSizeMin;
  ReadIntOrWrite(store, "LOG_SIZE", size, kLogSizeMin, kComment);
  int32_t normalised = size;
  if (normalised > kLogSizeUnit) normalised /= kLogSizeUnit;
  if (normalised > kLogSizeMax) normalised = kLogSizeMax;
  if (normalised < kLogSizeMin) normalised = kLogSizeMin;
  if (normalised != size) store.SetInt("LOG_SIZE", normalised, kComment);
  SetLogSize(static_cast<int64_t>(normalised) * kLogSizeUnit);
}

// Keys 1 to 7: the database connection and the stored password.
void ReadDatabaseKeys(CVini& store, AgentInfo& info, AgentSettings& settings,
                      const DbPassKeys& keys) {
  ReadText(store, "DBTNS", info.m_szDbTns, sizeof(info.m_szDbTns), nullptr);
  ReadText(store, "DBUSER", info.m_szDbUser, sizeof(info.m_szDbUser), nullptr);
  char password[kDbPassValueSize] = "";
  std::string stored;
  store.GetString("DBPASS", stored, nullptr);
  velstrncpy(password, stored.c_str(), sizeof(password));
  OPENSSL_cleanse(stored.data(), stored.size());

  ReadIntOrWrite(store, "COLLECT_TYPE", settings.m_nCollectType, 0, "0:DB, 1:Commad");
  ReadText(store, "DBHOST", info.m_szDbHost, sizeof(info.m_szDbHost),
           settings.m_nCollectType != 0 ? "127.0.0.1" : "");
  ReadIntOrWrite(store, "DBTNSPORT", info.m_nDbTnsPort, 20300);
  int32_t passType = 0;
  ReadIntOrWrite(store, "DBPASS_TYPE", passType, 0, "pass : 0(Default) 1(special string)");
  ApplyDbPassword(store, passType, password, keys, info);
  OPENSSL_cleanse(password, sizeof(password));
}

// Keys 8 to 21: identity, manager addresses and limits of the monitors.
void ReadAgentKeys(CVini& store, AgentInfo& info, AgentSettings& settings) {
  int managerType = 0;
  store.GetInt("MANAGERTYPE", managerType, 0);
  info.SetManagerType(managerType);
  ReadTextOrWrite(store, "LOCALIP", info.m_szLocalIp, sizeof(info.m_szLocalIp), "");
  char dbId[32] = "";
  ReadText(store, "DBID", dbId, sizeof(dbId), nullptr);
  info.SetDbId(ParseDbId(dbId));
  ReadTextOrWrite(store, "USERID", info.m_szUserId, sizeof(info.m_szUserId), "admin");
  ReadHostPort(store, info);

  char managerIp[AgentInfo::kManagerCount][AgentInfo::kTextSize] = {};
  for (int i = 0; i < AgentInfo::kManagerCount; ++i) {
    const std::string n = std::to_string(i + 1);
    ReadTextOrWrite(store, ("MANAGERIP" + n).c_str(), managerIp[i], sizeof(managerIp[i]), "");
    int32_t port = 0;
    ReadIntOrWrite(store, ("MANAGERPORT" + n).c_str(), port, 5062);
    info.SetManagerPort(i, port);
  }
  ReadIntOrWrite(store, "MAXLOCK", settings.m_nMaxLock, 10);
  ReadIntOrWrite(store, "MAXSESS", settings.m_nMaxSess, 10);
  ReadTextOrWrite(store, "IFNAME", settings.m_szIfName, sizeof(settings.m_szIfName), "");
  ReadTextOrWrite(store, "DBNLS", info.m_szDbNls, sizeof(info.m_szDbNls), "KO16KSC5601");
  // Read only to keep the key with its default; the alert message table reads it itself.
  char locale[8] = "";
  ReadTextOrWrite(store, "LOCALE", locale, sizeof(locale), "KO");

  TrimFieldEnd(info.m_szDbTns, sizeof(info.m_szDbTns));
  TrimFieldEnd(info.m_szDbUser, sizeof(info.m_szDbUser));
  TrimFieldEnd(info.m_szDbHost, sizeof(info.m_szDbHost));
  TrimFieldEnd(info.m_szLocalIp, sizeof(info.m_szLocalIp));
  for (int i = 0; i < AgentInfo::kManagerCount; ++i) {
    TrimFieldEnd(managerIp[i], sizeof(managerIp[i]));
    info.SetManagerIp(i, managerIp[i]);
  }
}

}  // namespace

void LoadAgentLimits(CVini& store, AgentSettings& settings, AgentInfo& info) {
  settings.m_fCpuLimit = static_cast<float>(ReadLimit(store, "AGENT_CPU_LIMIT", "50"));
  if (settings.m_fCpuLimit < 5.0f) settings.m_fCpuLimit = 5.0f;
  settings.m_nMemLimit = ReadLimit(store, "AGENT_MEM_LIMIT", "0");
  if (settings.m_nMemLimit >= 1 && settings.m_nMemLimit <= 49) settings.m_nMemLimit = 200;
  settings.m_nCpuTimeLimit = ReadLimit(store, "AGENT_CPUTIME_LIMIT", "10");
  if (settings.m_nCpuTimeLimit <= 9) settings.m_nCpuTimeLimit = 10;
  ReadIntOrWrite(store, "THREAD_HANGTIME", settings.m_nThreadHangTime, 600);
  LoadHostIdentity(info);
}

void LoadHostIdentity(AgentInfo& info) {
  HostIdentity identity;
  identity.Detect(nullptr);

  char ip[AgentInfo::kIpSize] = "";
  if (identity.GetIp(ip, sizeof(ip)) == 0) velstrncpy(ip, "127.0.0.1", sizeof(ip));
  char hostName[AgentInfo::kHostNameSize] = "";
  identity.GetHostName(hostName, sizeof(hostName));
  char osText[AgentInfo::kOsTextSize] = "";
  GetOsDescription(osText, sizeof(osText));

  info.SetOsText(osText);
  info.SetHostName(hostName);
  info.SetIp(ip);
  info.SetMac(identity.GetMacText(nullptr));
}

bool LoadConfig(CVini& store, AgentInfo& info, AgentSettings& settings, const DbPassKeys& keys) {
  ReadDatabaseKeys(store, info, settings, keys);
  ReadAgentKeys(store, info, settings);
  ReadLogLevel(store);
  ReadLogSize(store);
  ReadIntOrWrite(store, "WRITE_COMMAND_SQLFILE", settings.m_nWriteCmdSql, 1, " 1:write");
  ReadIntOrWrite(store, "USE_CHECKDBVERSION", settings.m_nUseCheckDbVersion, 1);
  ReadIntOrWrite(store, "CYCLE_WATCH", settings.m_nCycleWatch, 60,
                 "watch(db down, service down, log) check cycle - default:60");
  ReadIntOrWrite(store, "CYCLE_DBCHECK", settings.m_nCycleDbCheck, 60,
                 "DB check cycle - default:60");
  store.RemoveUnused();
  return store.SaveProfile();
}

int TrimFieldEnd(char* field, int size) {
  if (field == nullptr || size <= 0) return -1;
  size_t length = strnlen(field, static_cast<size_t>(size));
  if (length > static_cast<size_t>(size) - 1) length = static_cast<size_t>(size) - 1;
  while (length > 0 && isspace(static_cast<unsigned char>(field[length - 1]))) {
    field[--length] = '\0';
  }
  return 0;
}
