// defaultcmd.h
//
// The default command registry: the system commands that inspection and self-test code runs,
// each under its item code, with the directory where it was found. Callers fill a map of their
// own (DefaultPathPreset, DefaultPathFind) and install it as the process-wide registry with
// defaultCommandPathSet; defaultCommandPathGet then builds the command line for a code. The
// agent itself installs nothing, so every lookup there reports the code as not found.
//
// Log lines go to "osdefault.log".
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

struct DefaultCommand {
  int64_t item;         // the inspection item number the command serves
  int64_t code;         // the item code, the registry key
  uint8_t flag;         // given at registration
  uint8_t found;        // 1 when the command was found
  int32_t type;         // kDefaultCmdProgram or kDefaultCmdBuiltin
  char name[128];       // command name
  char directory[512];  // where the command was found, "-" when none
};

constexpr int32_t kDefaultCmdProgram = 1;  // a program in a directory
constexpr int32_t kDefaultCmdBuiltin = 2;  // a shell built-in

using DefaultCommandMap = std::map<int64_t, DefaultCommand>;
using DefaultPathList = std::list<std::string>;

// Adds a command with found 0 under its code; an existing entry with that code stays.
void DefaultCommandAdd(DefaultCommandMap* map, int64_t item, int64_t code, uint8_t flag,
                       const char* name, int32_t type, const char* directory);

// Appends the preset directories to dirs and adds the preset commands to map. Returns 1.
int DefaultPathPreset(DefaultPathList* dirs, DefaultCommandMap* map);

// Looks for cmd in each directory of dirs in order and records where it was found. A built-in
// is always found. 1 found, 0 not.
int DefaultPathFind(const DefaultPathList& dirs, DefaultCommand* cmd);

// Checks that cmd still exists where it was recorded. 1 found (or a built-in), 0 not.
int DefaultFindCommand(DefaultCommand* cmd);

// Replaces the registry with a copy of map. Returns the number copied, 0 when the lock failed.
int defaultCommandPathSet(const DefaultCommandMap& map);

// Builds the command line of code into dest (at most size bytes, terminated): prefix and a
// blank when the prefix is not empty, the command's path (a built-in: its name), and a blank and
// the suffix when the suffix is not empty. 1 built, 0 when the code is unknown, its command was
// not found, or the lock failed.
int defaultCommandPathGet(int64_t code, char* dest, size_t size, const char* prefix,
                          const char* suffix);
