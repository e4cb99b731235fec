// defaultcmd.cpp
#include "defaultcmd.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "thread.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

constexpr char kLog[] = "osdefault.log";

// Guards only the process-wide registry below; the maps that callers fill are not locked here.
CMutext g_mutDefaultPath;
DefaultCommandMap g_defaultCommands;

struct Preset {
  int64_t item;
  int64_t code;
  uint8_t flag;
  const char* name;
  int32_t type;
};

// Each code is the item times 100 plus a sequence number: item 1083 gives 108301 to 108303. The
// codes are distinct, so every preset is added. Only "ulimit" is a built-in, and the directories
// start empty until DefaultPathFind fills them.
constexpr Preset kPresetCommands[] = {
    {103, 10301, 1, "free", kDefaultCmdProgram},
    {203, 20301, 1, "vdf", kDefaultCmdProgram},
    {206, 20601, 0, "pvscan", kDefaultCmdProgram},
    {206, 20602, 0, "pvdisplay", kDefaultCmdProgram},
    {310, 31001, 1, "chkconfig", kDefaultCmdProgram},
    {310, 31004, 1, "systemctl", kDefaultCmdProgram},
    {602, 60201, 0, "rpm", kDefaultCmdProgram},
    {605, 60501, 1, "userdel", kDefaultCmdProgram},
    {605, 60502, 1, "groupdel", kDefaultCmdProgram},
    {609, 60901, 1, "ulimit", kDefaultCmdBuiltin},
    {1083, 108301, 0, "service", kDefaultCmdProgram},
    {1083, 108302, 0, "iptables", kDefaultCmdProgram},
    {1083, 108303, 0, "lsmod", kDefaultCmdProgram},
    {1100, 110001, 0, "ipcs", kDefaultCmdProgram},
    {1100, 110002, 1, "cat", kDefaultCmdProgram},
};

// Searched in this order, and the first hit wins. A command found in both /usr/sbin and /usr/bin
// is recorded under /usr/sbin.
constexpr const char* kPresetDirs[] = {"/usr/sbin", "/usr/bin", "/bin", "/sbin", "/usr/local/bin"};

bool LockRegistry(CMutextGuard& guard) {
  // When the lock fails, a debug line goes to mutex.log if a logger exists, and the caller returns
  // 0.
  if (guard.Locked()) return true;
  if (VLogger* logger = GetLogger()) {
    logger->LogLevel("mutex.log", VLOG_DEBUG, "D", "g_mutDefaultPath lock failed\n");
  }
  return false;
}

// F_OK tests only that the path exists, not that it can be run.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

void DefaultCommandAdd(DefaultCommandMap* map, int64_t item, int64_t code, uint8_t flag,
                       const char* name, int32_t type, const char* directory) {
  // Zero-initialised, so found starts at 0.
  DefaultCommand cmd{};
  cmd.item = item;
  cmd.code = code;
  cmd.flag = flag;
  cmd.type = type;
  velstrncpy(cmd.name, name ? name : "", sizeof(cmd.name));
  velstrncpy(cmd.directory, directory ? directory : "", sizeof(cmd.directory));
  // emplace leaves an existing entry with the same code untouched, though the log line below is
  // written either way.
  map->emplace(code, cmd);
  LogToFile(kLog, "DefaultCommand Code:%lld Command:%s\n", static_cast<long long>(code), cmd.name);
}

int DefaultPathPreset(DefaultPathList* dirs, DefaultCommandMap* map) {
  LogToFile(kLog, "DefaultPathPreset Start\n");
  // Appends without clearing. A second call repeats the directories in dirs, while the map keeps
  // its first entries.
  for (const char* dir : kPresetDirs) dirs->emplace_back(dir);
  for (const Preset& p : kPresetCommands) {
    DefaultCommandAdd(map, p.item, p.code, p.flag, p.name, p.type, "");
  }
  LogToFile(kLog, "DefaultPathPreset End\n");
  return 1;
}

int DefaultPathFind(const DefaultPathList& dirs, DefaultCommand* cmd) {
  if (cmd->type == kDefaultCmdBuiltin) {
    cmd->found = 1;
    // A built-in needs no search, and "-" marks that it has no directory.
    velstrncpy(cmd->directory, "-", sizeof(cmd->directory));
    LogToFile(kLog, "DefaultPathFind SHELL:%s\n", cmd->name);
    return 1;
  }
  const long long code = cmd->code;
  LogToFile(kLog, "Finding Code[%lld] Command[%s]\n", code, cmd->name);
  for (const std::string& dir : dirs) {
    const std::string path = dir + "/" + cmd->name;
    if (Exists(path)) {
      cmd->found = 1;
      velstrncpy(cmd->directory, dir.c_str(), sizeof(cmd->directory));
      LogToFile(kLog, "Find OK Code[%lld] FullPath[%s]\n", code, path.c_str());
      return 1;
    }
  }
  // A miss overwrites any directory recorded earlier with "-".
  cmd->found = 0;
  velstrncpy(cmd->directory, "-", sizeof(cmd->directory));
  LogToFile(kLog, "Find Not found Code[%lld] Command[%s]\n", code, cmd->name);
  return 0;
}

int DefaultFindCommand(DefaultCommand* cmd) {
  // A built-in passes without a check, and its found is left as it is.
  if (cmd->type == kDefaultCmdBuiltin) return 1;
  const std::string path = std::string(cmd->directory) + "/" + cmd->name;
  if (Exists(path)) {
    cmd->found = 1;
    LogToFile(kLog, "DefaultFindCommand OK:%s\n", path.c_str());
    return 1;
  }
  // found is not reset on a miss; it keeps its earlier value.
  LogToFile(kLog, "DefaultFindCommand Not found:%s\n", path.c_str());
  return 0;
}

int defaultCommandPathSet(const DefaultCommandMap& map) {
  LogToFile(kLog, "defaultCommandPathSet start.\n");
  int count = 0;
  {
    CMutextGuard guard(g_mutDefaultPath);
    // The copy is made under the lock. The log line after the block is written once the guard has
    // gone out of scope.
    if (!LockRegistry(guard)) return 0;
    g_defaultCommands = map;
    count = static_cast<int>(g_defaultCommands.size());
  }
  LogToFile(kLog, "defaultCommandPathSet Count(%d) end.\n", count);
  return count;
}

int defaultCommandPathGet(int64_t code, char* dest, size_t size, const char* prefix,
                          const char* suffix) {
  // A null prefix or suffix is treated as empty.
  prefix = prefix ? prefix : "";
  suffix = suffix ? suffix : "";
  CMutextGuard guard(g_mutDefaultPath);
  if (!LockRegistry(guard)) return 0;
  const auto it = g_defaultCommands.find(code);
  if (it == g_defaultCommands.end()) {
    LogToFile(kLog, "defaultCommandPathGet ItemCode(%lld) not found.\n",
              static_cast<long long>(code));
    return 0;
  }
  const DefaultCommand& cmd = it->second;
  // Entries installed straight from DefaultPathPreset have found 0 and are refused here until
  // DefaultPathFind has marked them.
  if (cmd.found != 1) {
    LogToFile(kLog, "defaultCommandPathGet ItemCode(%lld) file not found.\n",
              static_cast<long long>(code));
    return 0;
  }
  const char* sufBlank = *suffix ? " " : "";
  char line[1024];
  if (cmd.type == kDefaultCmdProgram) {
    // Prefix "nice", directory "/usr/bin", name "free" and suffix "-m" give "nice /usr/bin/free
    // -m". A built-in drops the prefix: "ulimit -m". snprintf cuts the line at 1023 characters.
    snprintf(line, sizeof(line), "%s%s%s/%s%s%s", prefix, *prefix ? " " : "", cmd.directory,
             cmd.name, sufBlank, suffix);
  } else {
    snprintf(line, sizeof(line), "%s%s%s", cmd.name, sufBlank, suffix);
  }
  // With no dest or a size of 0 nothing is copied, yet the call still returns 1.
  if (dest && size > 0) velstrncpy(dest, line, size);
  LogToFile(kLog, "defaultCommandPathGet:%s\n", line);
  return 1;
}
