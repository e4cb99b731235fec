// fsfilter.h
//
// Filters that thin out a filesystem table, for filesystem collectors: by exact mount points
// or by regular expressions over the table's keys. A non-empty inclusion list keeps only what
// it names and makes the exclusion list unused; otherwise the exclusion list removes what it
// names. Kept and removed entries are logged to "ossto.log"; each removal is followed by a
// 10-millisecond pause.
#pragma once

#include <map>
#include <set>
#include <string>

struct OsFsEntry {
  std::string name;   // device or filesystem name
  std::string mntpt;  // mount point
  std::string type;   // filesystem type
};

// Filesystems by a key text of the collector's choosing (usually the mount point).
using OsFsMap = std::map<std::string, OsFsEntry>;
using OsFsNameSet = std::set<std::string>;

// By mount point, compared exactly (at most 255 characters of it).
void OsGetFsFilterList(const OsFsNameSet& exclude, OsFsMap* fs, const OsFsNameSet& include);

// By extended, case-insensitive patterns over each entry's key. Empty patterns and patterns
// that do not compile are skipped with a log line; an entry with an empty key stays. When no
// inclusion pattern compiles, nothing is removed.
void OsGetFsFilterRegex(const OsFsNameSet& exclude, OsFsMap* fs, const OsFsNameSet& include);
